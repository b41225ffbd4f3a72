#include "commands/TextParam.h"

#include <cstring>

#include "commands/Commands.h"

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
    switch (commands::TextCarriedBy(message.message)) {
        case commands::Text::InWParam:
            TakeTextParam(message.wParam);
            break;
        case commands::Text::InLParam:
            TakeTextParam(static_cast<std::uintptr_t>(message.lParam));
            break;
        case commands::Text::None:
            break;
    }
}
