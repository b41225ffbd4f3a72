#include "sources/Source.h"

#include <sys/stat.h>

#include <stdexcept>

#include "FileIo.h"
#include "HolderPortrait.h"
#include "sources/v4l2/V4l2Source.h"
#include "sources/virtual/DocumentScene.h"
#include "sources/virtual/FaceScene.h"
#include "sources/virtual/FolderSource.h"

namespace lumarrow {
namespace {

bool IsFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A value that can only be meant as a folder: a path with a slash in it.
bool WrittenAsPath(const std::string& value) { return value.find('/') != std::string::npos; }

}  // namespace

const char* const kSourceKinds = "document, face, v4l2, or a folder of JPEG/PNG files";

std::string SourceFolder(const std::string& source, const std::string& devicesDirectory) {
    std::string folder = StripQuotes(source.c_str());
    if (folder.empty()) throw std::runtime_error(std::string("no source= given: ") + kSourceKinds);
    const bool path = WrittenAsPath(folder);
    if (folder[0] != '/') folder = devicesDirectory + "/" + folder;
    // A bare word that names no folder is a kind misspelt, not a folder to
    // show as empty.
    if (!path && !IsFolder(folder))
        throw std::runtime_error("unknown source=" + source + ": " + kSourceKinds);
    return folder;
}

std::unique_ptr<FrameSource> MakeSource(const CameraConfig& camera, const DevicesConfig& devices) {
    if (camera.source == "v4l2")
        return std::make_unique<V4l2Source>(camera, devices.real, TheDeviceCalls(),
                                            RootsFromEnvironment());
    const cv::Size size(camera.width, camera.height);
    if (camera.source == "document") return std::make_unique<DocumentScene>(size, camera.barcode);
    if (camera.source == "face")
        return std::make_unique<FaceScene>(size, LoadHolderPortrait(devices));
    return std::make_unique<FolderSource>(SourceFolder(camera.source, devices.directory));
}

}  // namespace lumarrow
