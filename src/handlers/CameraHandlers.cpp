// The camera list, opening a camera with its live video, closing a camera.
#include "handlers/CommandHandlers.h"
#include "handlers/ReplyText.h"
#include "platform/Display.h"
#include "server/Outbound.h"
#include "torvane/devices/Lumarrow.h"

LRESULT CommandHandlers::OnInitCamLib(const commands::Request& request) {
    if (!ClientConnected(request)) return 0;
    int count = KqGetCameraCount();
    if (count <= 0) return 0;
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
    KqGetCameraCount();
    if (KqOpenCamera(index, platform::VideoHostWindow()) == 0) {
        m_streamingCameras.insert(index);
        platform::SetCameraStreaming(true);
    }
    KqSetVideoBase64CB(index, m_settings.videoFrames);
    return 0;
}

LRESULT CommandHandlers::OnStopPreview(const commands::Request& request) {
    int index = request.index;
    if (index == -1) index = m_nCurCamera;
    KqCloseCamera(index);
    // Streaming ends with the last open camera.
    if (m_streamingCameras.erase(index) != 0 && m_streamingCameras.empty())
        platform::SetCameraStreaming(false);
    return 0;
}
