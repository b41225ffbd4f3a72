#include "sources/Source.h"

#include "Paths.h"
#include "sources/Document.h"
#include "sources/Face.h"
#include "sources/Folder.h"
#include "sources/Portrait.h"
#include "sources/V4l2Source.h"

namespace lumarrow {

std::unique_ptr<FrameSource> MakeSource(const CameraConfig& camera, const DevicesConfig& devices) {
    if (camera.source == "v4l2")
        return std::make_unique<V4l2Source>(camera, devices.real, TheDeviceCalls(),
                                            RootsFromEnvironment());
    const cv::Size size(camera.width, camera.height);
    if (camera.source == "document") return std::make_unique<DocumentScene>(size, camera.barcode);
    if (camera.source == "face")
        return std::make_unique<FaceScene>(size, LoadHolderPortrait(devices));
    std::string folder = StripQuotes(camera.source);
    if (!folder.empty() && folder[0] != '/') folder = devices.directory + "/" + folder;
    return std::make_unique<FolderSource>(folder);
}

}  // namespace lumarrow
