#include "handlers/DeviceLibraries.h"

#include <dlfcn.h>

#include "torvane/common/ElfArchitecture.h"

namespace handlers {

const LibraryDescription kCardReaderLibrary = {
    "DC_Reader.so", true, {"iReadSIEF05", "iReadSIEF06", "iVerifyPin", "iChangePIN"}};

const LibraryDescription kFaceLibrary = {
    "DYPFaceRecognition.so", false, {"DYPFaceInit", "DYPFaceCompare", "DYPFaceUInit"}};

namespace {

// The order of kFaceLibrary's functions.
enum FaceFunctionIndex : std::size_t { kFaceInit, kFaceCompare, kFaceUInit };

}  // namespace

LoadedLibrary::~LoadedLibrary() {
    if (!keep_) Unload();
}

LibraryLoad LoadedLibrary::Load(const LibraryDescription& description,
                                const std::string& programDir) {
    Unload();
    LibraryLoad result;
    std::string path = description.programDirectoryOnly ? programDir + "/" + description.fileName
                                                        : std::string(description.fileName);
    handle_ = platform::LoadLibrary(path);
    if (handle_ == nullptr) {
        const char* error = dlerror();
        result.error = error != nullptr ? error : "unknown error";
        // dlopen's words for a library of another processor do not say so.
        const std::string file = platform::LibraryFile(path);
        std::string wrong =
            file.find('/') != std::string::npos ? common::WrongArchitecture(file) : "";
        result.wrongArchitecture = !wrong.empty();
        if (result.wrongArchitecture) result.error = std::move(wrong);
        return result;
    }
    result.loaded = true;
    for (const char* name : description.functions)
        functions_.push_back(platform::GetProcAddress(handle_, name));
    result.complete = Complete();
    return result;
}

bool LoadedLibrary::Complete() const {
    if (handle_ == nullptr) return false;
    for (void* function : functions_)
        if (function == nullptr) return false;
    return true;
}

void* LoadedLibrary::Function(std::size_t index) const {
    return index < functions_.size() ? functions_[index] : nullptr;
}

void* LoadedLibrary::OptionalFunction(const char* name) const {
    return handle_ != nullptr ? platform::GetProcAddress(handle_, name) : nullptr;
}

void LoadedLibrary::Unload() {
    if (handle_ != nullptr) platform::FreeLibrary(handle_);
    handle_ = nullptr;
    functions_.clear();
}

DeviceLibraries::~DeviceLibraries() { UnloadFace(); }

LibraryLoad DeviceLibraries::LoadCardReader(const std::string& programDir) {
    LibraryLoad result = cardReader_.Load(kCardReaderLibrary, programDir);
    cardReader_.Keep();
    return result;
}

LibraryLoad DeviceLibraries::LoadFace(const std::string& programDir) {
    UnloadFace();
    LibraryLoad result = face_.Load(kFaceLibrary, programDir);
    if (result.complete) {
        reinterpret_cast<DYPFaceInitFunc>(face_.Function(kFaceInit))();
        faceInitialised_ = true;
    }
    return result;
}

void DeviceLibraries::UnloadFace() {
    if (faceInitialised_) reinterpret_cast<DYPFaceUInitFunc>(face_.Function(kFaceUInit))();
    faceInitialised_ = false;
    face_.Unload();
}

DYPFaceCompareFunc DeviceLibraries::FaceCompare() const {
    return reinterpret_cast<DYPFaceCompareFunc>(face_.Function(kFaceCompare));
}

DYPFaceLastProblemFunc DeviceLibraries::FaceLastProblem() const {
    return reinterpret_cast<DYPFaceLastProblemFunc>(face_.OptionalFunction("DYPFaceLastProblem"));
}

DcReaderFunc DeviceLibraries::CardFunction(std::size_t index) const {
    return reinterpret_cast<DcReaderFunc>(cardReader_.Function(index));
}

}  // namespace handlers
