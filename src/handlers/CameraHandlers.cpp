// The camera list, opening a camera with its live video, closing a camera.
#include "handlers/CommandHandlers.h"
#include "handlers/ReplyText.h"
#include "platform/Display.h"
#include "server/CameraWatch.h"
#include "server/Outbound.h"
#include "torvane/common/Cp936.h"
#include "torvane/devices/Lumarrow.h"

namespace handlers {

void CommandHandlers::OnInitCamLib(const commands::Request& request) {
    if (!server::ClientConnected(request)) return;
    int count = KqGetCameraCount();
    server::CameraListed(count);
    if (count <= 0) return;
    // Before the list, so a page knows its cameras' settings once it has the list.
    for (int index = 0; index < count; ++index) TellSettings(index);
    std::string list = BuildCameraList(count, settings_.oldCameraNames, [](int index) {
        return CopyLibraryText(KqGetCameraName(index));
    });
    // The list always goes as a text message.
    server::SendToClient(request, common::Cp936ToUtf8(list.c_str()), server::kTextOpcode);
}

void CommandHandlers::OnStartPreview(const commands::Request& request) {
    int index = request.index;
    currentCamera_ = index;
    int count = KqGetCameraCount();
    if (KqOpenCamera(index, platform::VideoHostWindow()) == 0) {
        streamingCameras_.insert(index);
        platform::SetCameraStreaming(true);
    }
    KqSetVideoBase64CB(index, settings_.videoFrames);
    // A listed camera that does not open sends no frames: reported gone soon.
    server::CameraOpened(index >= 0 && index < count);
}

void CommandHandlers::TellSettings(int index) const {
    server::SendNotice(SettingsNoticeText(index, cameraSettings_.Of(index)));
}

void CommandHandlers::OnStopPreview(const commands::Request& request) {
    int index = request.index;
    if (index == -1) index = currentCamera_;
    KqCloseCamera(index);
    if (index == currentCamera_) server::CameraClosed();
    // Streaming ends with the last open camera.
    if (streamingCameras_.erase(index) != 0 && streamingCameras_.empty())
        platform::SetCameraStreaming(false);
}

}  // namespace handlers
