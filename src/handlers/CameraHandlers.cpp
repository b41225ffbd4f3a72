// The camera list, opening a camera with its live video, closing a camera.
#include "handlers/CommandHandlers.h"
#include "handlers/ReplyText.h"
#include "platform/Display.h"
#include "server/CameraWatch.h"
#include "server/Outbound.h"
#include "torvane/devices/Lumarrow.h"

LRESULT CommandHandlers::OnInitCamLib(const commands::Request& request) {
    if (!ClientConnected(request)) return 0;
    int count = KqGetCameraCount();
    CameraListed(count);
    if (count <= 0) return 0;
    // Before the list, so a page knows its cameras' settings once it has the list.
    for (int index = 0; index < count; ++index) TellSettings(index);
    std::string list = BuildCameraList(count, m_settings.numberCameraNames, [](int index) {
        return CopyLibraryText(KqGetCameraName(index));
    });
    // The list always goes as a text message.
    SendToClient(request, AnsiToUtf8(list.c_str()), kTextOpcode);
    return 0;
}

LRESULT CommandHandlers::OnStartPreview(const commands::Request& request) {
    int index = request.index;
    m_nCurCamera = index;
    int count = KqGetCameraCount();
    if (KqOpenCamera(index, platform::VideoHostWindow()) == 0) {
        m_streamingCameras.insert(index);
        platform::SetCameraStreaming(true);
    }
    KqSetVideoBase64CB(index, m_settings.videoFrames);
    // A listed camera that does not open sends no frames: reported gone soon.
    CameraOpened(index >= 0 && index < count);
    return 0;
}

void CommandHandlers::TellSettings(int index) const {
    SendNotice(SettingsNoticeText(index, m_cameraSettings.Of(index)));
}

LRESULT CommandHandlers::OnStopPreview(const commands::Request& request) {
    int index = request.index;
    if (index == -1) index = m_nCurCamera;
    KqCloseCamera(index);
    if (index == m_nCurCamera) CameraClosed();
    // Streaming ends with the last open camera.
    if (m_streamingCameras.erase(index) != 0 && m_streamingCameras.empty())
        platform::SetCameraStreaming(false);
    return 0;
}
