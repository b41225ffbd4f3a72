// A global hot key as the desktop takes it: which modifiers are held and
// which key is pressed, by the key's name. The settings make one from their
// text (app/Config.h); the desktop part turns it into an X11 key grab or the
// GlobalShortcuts portal's trigger (desktop/HotKeys.cpp).
#pragma once

#include <string>

namespace platform {

struct HotKey {
    bool control = false;
    bool shift = false;
    bool alt = false;
    bool super = false;  // the logo ("Windows") key
    // The key's X11 keysym name, which is also GTK's and the portal's name
    // for it: "a"-"z", "0"-"9", "F1"-"F12". Empty: no key.
    std::string keyName;
};

}  // namespace platform
