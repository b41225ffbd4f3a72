// The window system as the dialog uses it. Without a display (a service, every
// test) the dialog has no window: only its visibility is kept, hot keys cannot
// be registered and a message box becomes one line on standard error. With a
// display (DISPLAY or WAYLAND_DISPLAY set and reachable) OpenDialogWindow loads
// torvane-gtk.so from the program directory, and the dialog is a GTK 3 window
// run on a thread of its own; the headless program never loads GTK.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/HotKey.h"

namespace platform {

// What the dialog window looks like and whom it tells what happens to it.
struct DialogWindowSetup {
    std::string caption;
    int width = 0;  // client area, pixels
    int height = 0;
    int videoX = 0;  // the video area inside it, pixels
    int videoY = 0;
    int videoWidth = 0;
    int videoHeight = 0;
    // How a desktop's shortcut settings list the hot key (Wayland).
    std::string hotKeyDescription;
    // The close box or Escape. \context window system's thread
    std::function<void()> onClose;
    // An item of the window's menu was chosen. \context window system's thread
    std::function<void(unsigned commandId)> onSysCommand;
    // The status icon's Show (or a click on the icon). \context window
    // system's thread
    std::function<void()> onShow;
    // The status icon's menu: Show and Quit ("&" before the mnemonic); its
    // About item is the window menu's (AppendAboutMenuItem).
    std::string showMenuText;
    std::string quitMenuText;
};

// The About box: caption, text lines, the OK button's text.
struct AboutBoxTexts {
    std::string caption;
    std::vector<std::string> lines;
    std::string okText;
};

// Creates the dialog's window, hidden, when a display is present; without one
// (or when GTK cannot open it) nothing happens and DisplayAvailable stays
// false. \context GUI thread, once
void OpenDialogWindow(const DialogWindowSetup& setup);

// Destroys the window and ends the window system's thread. \context GUI thread
void CloseDialogWindow();

bool DisplayAvailable();

// Handle of the window that shows live video; null without a display.
void* VideoHostWindow();

void ShowDialogWindow(bool visible);

// The dialog window's system menu gets a separator (when it has items
// already) and this item.
void AppendAboutMenuItem(unsigned commandId, const std::string& text);

// Whether a camera streams: the status icon shows only then (where the
// desktop has a status area). \context GUI thread
void SetCameraStreaming(bool streaming);

// Registers a global hot key; `onPressed` runs on a thread of the window
// system. False when it cannot be registered: always without a display; on
// X11 when another program holds the key or the keyboard has no such key; on
// Wayland without a session bus. On Wayland the desktop's GlobalShortcuts
// portal binds it later, and may refuse or choose another key (reported on
// standard error).
bool RegisterHotKey(int id, const HotKey& key, std::function<void()> onPressed);
void UnregisterHotKey(int id);

// A modal box with an OK button, owned by the dialog; returns when it is
// closed. Without a display one line on standard error. Texts in UTF-8.
// \context GUI thread
void ShowMessageBox(const std::string& text, const std::string& caption);

// The About box, modal to the dialog window; the GUI thread goes on handling
// requests while it is open. Without a display its lines go to standard
// error as one message box. \context GUI thread
void ShowAboutBox(const AboutBoxTexts& texts);

// True while the window shows and wants live frames: one atomic load, so the
// frame path costs nothing more while the window is hidden. \context any thread
bool VideoFrameWanted();

// Hands a frame (Base64 JPEG text, without the "$*$" prefix) to the video
// area; the newest frame wins, the older ones are dropped undecoded.
// \context camera stream thread
void ShowVideoFrame(const char* base64Jpeg, std::size_t length);

}  // namespace platform
