// The device libraries loaded at run time, each described once: its file,
// where it is looked for and the functions it must export. The request loop loads
// them for the handlers; `torvane --check` loads them to report on them.
#pragma once

#include <string>
#include <vector>

#include "platform/DynamicLibrary.h"
#include "torvane/devices/DcReader.h"
#include "torvane/devices/FaceRecognition.h"

namespace handlers {

struct LibraryDescription {
    const char* fileName;
    // Only the program directory (a full path), or a bare name the loader
    // looks for in the program directory first, then the standard way.
    bool programDirectoryOnly;
    std::vector<const char*> functions;
};

// DC_Reader.so: the social-security card.
extern const LibraryDescription kCardReaderLibrary;
// DYPFaceRecognition.so: face comparison.
extern const LibraryDescription kFaceLibrary;

// How loading a library went.
struct LibraryLoad {
    bool loaded = false;    // the file loads
    bool complete = false;  // and exports every function
    std::string error;      // the loader's reason when it does not load
    // It does not load because it is built for another processor (error says so).
    bool wrongArchitecture = false;
};

// One loaded library and its functions, unloaded with the object (unless
// kept, see Keep).
class LoadedLibrary {
  public:
    LoadedLibrary() = default;
    ~LoadedLibrary();
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    LibraryLoad Load(const LibraryDescription& description, const std::string& programDir);
    // The function by its index in the description's list; null when absent.
    void* Function(std::size_t index) const;
    // A function the description does not require, by name; null when absent.
    void* OptionalFunction(const char* name) const;
    bool Complete() const;
    // The library stays loaded for the life of the process.
    void Keep() { keep_ = true; }
    void Unload();

  private:
    platform::ModuleHandle handle_ = nullptr;
    std::vector<void*> functions_;
    bool keep_ = false;
};

// The optional libraries the handlers call through function pointers.
// \context GUI thread
class DeviceLibraries {
  public:
    DeviceLibraries() = default;
    ~DeviceLibraries();
    DeviceLibraries(const DeviceLibraries&) = delete;
    DeviceLibraries& operator=(const DeviceLibraries&) = delete;

    // DC_Reader.so beside the program. It stays loaded until the process
    // ends: its PC/SC client may still hold threads.
    LibraryLoad LoadCardReader(const std::string& programDir);
    // DYPFaceRecognition.so, initialised when it exports all three functions.
    LibraryLoad LoadFace(const std::string& programDir);
    // DYPFaceUInit when DYPFaceInit ran, then the library goes.
    void UnloadFace();

    // The card functions by name; null when the library or the function is absent.
    DcReaderFunc ReadSIEF05() const { return CardFunction(0); }
    DcReaderFunc ReadSIEF06() const { return CardFunction(1); }
    DcReaderFunc VerifyPin() const { return CardFunction(2); }
    DcReaderFunc ChangePin() const { return CardFunction(3); }

    // DYPFaceCompare, or null when the library or the function is absent.
    DYPFaceCompareFunc FaceCompare() const;
    // DYPFaceLastProblem, which a library may export (why a comparison
    // could not take place); null when absent.
    DYPFaceLastProblemFunc FaceLastProblem() const;

  private:
    DcReaderFunc CardFunction(std::size_t index) const;

    LoadedLibrary cardReader_;
    LoadedLibrary face_;
    bool faceInitialised_ = false;
};

}  // namespace handlers
