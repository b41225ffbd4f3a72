#include "app/VideoFanOut.h"

#include <cstring>

#include "platform/Display.h"
#include "server/CameraWatch.h"
#include "server/Outbound.h"

namespace app {

void FanOutVideoFrame(const char* frame) {
    const char* body = frame ? frame : "";
    std::size_t length = std::strlen(body);
    if (length > 0 && platform::VideoFrameWanted()) platform::ShowVideoFrame(body, length);
    server::SendVideoFrame(body, length);
    server::CameraFrameSeen();
}

}  // namespace app
