// Rotation, zoom and colour of the live video, the DPI command (accepted
// without effect) and the camera lookup by device identifier.
#include "commands/Commands.h"
#include "handlers/CommandHandlers.h"
#include "server/Outbound.h"
#include "torvane/common/Cp936.h"
#include "torvane/devices/Lumarrow.h"

namespace handlers {

void CommandHandlers::OnVideoRotate(const commands::Request& request) {
    if (request.flag == 1 && KqRotateLeft(request.index) == 0)
        cameraSettings_.Rotate(request.index, false);
    if (request.flag == 2 && KqRotateRight(request.index) == 0)
        cameraSettings_.Rotate(request.index, true);
    TellSettings(request.index);
}

void CommandHandlers::OnVideoZoom(const commands::Request& request) {
    if (request.flag == -1 && KqZoomOut(request.index) == 0)
        cameraSettings_.Zoom(request.index, false);
    if (request.flag == 1 && KqZoomIn(request.index) == 0)
        cameraSettings_.Zoom(request.index, true);
    TellSettings(request.index);
}

void CommandHandlers::OnSetDPI(const commands::Request&) {}

void CommandHandlers::OnVideoColor(const commands::Request& request) {
    if (KqSetColorMode(request.index, request.flag) == 0)
        cameraSettings_.SetColor(request.index, request.flag);
    TellSettings(request.index);
}

void CommandHandlers::OnGetCamIndexByPID(const commands::Request& request) {
    const std::string& text = request.text;
    std::string work = common::Cp936RemoveChars(text, "\"'");
    std::size_t amp = common::Cp936Find(work, "&");
    if (amp == std::string::npos || amp == 0) return;
    int camera = KqGetCamIndex(work.substr(0, amp).c_str(), work.substr(amp + 1).c_str());
    std::string reply = commands::ReplyTag(commands::Command::GetCamIndexByPID) + text + "|" +
                        std::to_string(camera);
    server::SendToClient(request, common::Cp936ToUtf8(reply.c_str()));
}

}  // namespace handlers
