#include "Messages.h"

#include <cstring>

std::uintptr_t NewTextParam(std::string_view text) {
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return reinterpret_cast<std::uintptr_t>(copy);
}

std::unique_ptr<char[]> TakeTextParam(std::uintptr_t param) {
    return std::unique_ptr<char[]>(reinterpret_cast<char*>(param));
}

void ReleaseMessageText(const platform::Message& message) {
    switch (message.message) {
        case WM_CMD_DO_CAPTURE:
        case WM_CMD_CAP2_HTTP_SERVER:
            TakeTextParam(static_cast<std::uintptr_t>(message.lParam));
            break;
        case WM_CMD_IMAGE2_BASE64:
        case WM_CMD_GET_CAM_INDEX_BY_PID:
            TakeTextParam(message.wParam);
            break;
        default:
            break;
    }
}
