// The window system without a display.
#include <cstdio>

#include "platform/Display.h"

namespace platform {

bool DisplayAvailable() { return false; }

void* VideoHostWindow() { return nullptr; }

void ShowDialogWindow(bool) {}

void AppendAboutMenuItem(unsigned, const std::string&) {}

void SetDialogIcon(void*) {}

bool RegisterHotKey(int, unsigned, unsigned, std::function<void()>) { return false; }

void UnregisterHotKey(int) {}

void ShowMessageBox(const std::string& text, const std::string& caption) {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
}

}  // namespace platform
