// Rotation, zoom and colour of the live video, the DPI command (accepted
// without effect) and the camera lookup by device identifier.
#include "app/TorvaneDlg.h"
#include "commands/TextParam.h"
#include "server/Outbound.h"
#include "torvane/common/Cp936.h"
#include "torvane/devices/Lumarrow.h"

LRESULT CTorvaneDlg::OnVideoRotate(WPARAM wParam, LPARAM lParam) {
    int index = static_cast<int>(wParam);
    if (lParam == 1) KqRotateLeft(index);
    if (lParam == 2) KqRotateRight(index);
    return 0;
}

LRESULT CTorvaneDlg::OnVideoZoom(WPARAM wParam, LPARAM lParam) {
    int index = static_cast<int>(wParam);
    if (lParam == -1) KqZoomOut(index);
    if (lParam == 1) KqZoomIn(index);
    return 0;
}

LRESULT CTorvaneDlg::OnSetDPI(WPARAM, LPARAM) { return 0; }

LRESULT CTorvaneDlg::OnVideoColor(WPARAM wParam, LPARAM lParam) {
    KqSetColorMode(static_cast<int>(wParam), static_cast<int>(lParam));
    return 0;
}

LRESULT CTorvaneDlg::OnGetCamIndexByPID(WPARAM wParam, LPARAM) {
    std::string text = TakeTextParam(wParam).get();
    std::string work = common::Cp936RemoveChars(text, "\"'");
    std::size_t amp = common::Cp936Find(work, "&");
    if (amp == std::string::npos || amp == 0) return 0;
    int camera = KqGetCamIndex(work.substr(0, amp).c_str(), work.substr(amp + 1).c_str());
    std::string reply = "@GetCamIndexByPID@" + text + "|" + std::to_string(camera);
    SendToClient(AnsiToUtf8(reply.c_str()));
    return 0;
}
