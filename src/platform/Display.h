// The window system as the dialog uses it. Without a display (a service, every
// test) the dialog has no window: only its visibility is kept, hot keys cannot
// be registered and a message box becomes one line on standard error.
#pragma once

#include <functional>
#include <string>

namespace platform {

constexpr unsigned MOD_CONTROL = 0x0002;
constexpr unsigned MOD_SHIFT = 0x0004;

bool DisplayAvailable();

// Handle of the window that shows live video; null without a display.
void* VideoHostWindow();

void ShowDialogWindow(bool visible);

// The dialog window's system menu gets a separator and this item.
void AppendAboutMenuItem(unsigned commandId, const std::string& text);

// The dialog window's big and small icon.
void SetDialogIcon(void* icon);

// Registers a global hot key; `onPressed` runs on a thread of the window
// system. False when it cannot be registered (always, without a display).
bool RegisterHotKey(int id, unsigned modifiers, unsigned virtualKey,
                    std::function<void()> onPressed);
void UnregisterHotKey(int id);

// Texts in UTF-8.
void ShowMessageBox(const std::string& text, const std::string& caption);

}  // namespace platform
