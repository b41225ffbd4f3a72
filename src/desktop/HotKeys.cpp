// Global hot keys: an X11 key grab, or on Wayland the desktop's
// GlobalShortcuts portal.
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>

#include "desktop/GtkDisplay.h"
#include "desktop/PortalShortcut.h"

namespace desktop {

namespace {

// Lock keys (Caps Lock, Num Lock) must not stop the hot key.
constexpr unsigned kIgnored[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// The key's keysym, from its name; 0 when the name is no keysym's.
guint KeyvalOf(const platform::HotKey& key) {
    if (key.keyName.empty()) return 0;
    guint keyval = gdk_keyval_from_name(key.keyName.c_str());
    return keyval == GDK_KEY_VoidSymbol ? 0 : keyval;
}

// The X11 modifier state of the key's modifiers (Alt is Mod1, the logo key
// Mod4, as on every usual keymap).
unsigned X11StateOf(const platform::HotKey& key) {
    unsigned state = 0;
    if (key.alt) state |= Mod1Mask;
    if (key.control) state |= ControlMask;
    if (key.shift) state |= ShiftMask;
    if (key.super) state |= Mod4Mask;
    return state;
}

}  // namespace

bool GtkDisplay::RegisterHotKey(int id, const platform::HotKey& key,
                                std::function<void()> onPressed) {
    bool registered = false;
    RunOnGtk([&] { registered = GrabKey(id, key, std::move(onPressed)); });
    return registered;
}

void GtkDisplay::UnregisterHotKey(int id) {
    RunOnGtk([this, id] { UngrabKey(id); });
}

bool GtkDisplay::GrabKey(int id, const platform::HotKey& key, std::function<void()> onPressed) {
    GdkDisplay* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display)) return BindPortalShortcut(id, key, std::move(onPressed));
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    guint keyval = KeyvalOf(key);
    KeyCode keycode = keyval != 0 ? XKeysymToKeycode(xdisplay, keyval) : 0;
    if (keycode == 0) return false;
    unsigned state = X11StateOf(key);
    UngrabKey(id);
    KeyGrab grab{keycode, state, std::move(onPressed)};
    gdk_x11_display_error_trap_push(display);
    for (unsigned extra : kIgnored)
        XGrabKey(xdisplay, keycode, state | extra, DefaultRootWindow(xdisplay), False,
                 GrabModeAsync, GrabModeAsync);
    // BadAccess: another program holds the key.
    if (gdk_x11_display_error_trap_pop(display) != 0) {
        UngrabOne(grab);
        return false;
    }
    if (keyGrabs_.empty()) gdk_window_add_filter(nullptr, FilterKeys, this);
    keyGrabs_[id] = std::move(grab);
    return true;
}

void GtkDisplay::UngrabOne(const KeyGrab& grab) {
    GdkDisplay* display = gdk_display_get_default();
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    gdk_x11_display_error_trap_push(display);
    for (unsigned extra : kIgnored)
        XUngrabKey(xdisplay, grab.keycode, grab.state | extra, DefaultRootWindow(xdisplay));
    gdk_x11_display_error_trap_pop_ignored(display);
}

// Wayland: no program may grab keys; the desktop binds the key for us
// through its GlobalShortcuts portal, if it offers one, and may ask the
// user or pick another key first. True when the request is on its way. A key
// without a keysym goes without a preferred trigger: the desktop picks one.
bool GtkDisplay::BindPortalShortcut(int id, const platform::HotKey& key,
                                    std::function<void()> onPressed) {
    std::string trigger = KeyvalOf(key) != 0 ? PortalTrigger(key) : std::string();
    portalKeys_.erase(id);
    auto shortcut = PortalShortcut::Bind("hotkey-" + std::to_string(id), setup_.hotKeyDescription,
                                         trigger, std::move(onPressed));
    if (shortcut == nullptr) return false;
    portalKeys_[id] = std::move(shortcut);
    return true;
}

void GtkDisplay::UngrabKey(int id) {
    portalKeys_.erase(id);
    auto found = keyGrabs_.find(id);
    if (found == keyGrabs_.end()) return;
    UngrabOne(found->second);
    keyGrabs_.erase(found);
    if (keyGrabs_.empty()) gdk_window_remove_filter(nullptr, FilterKeys, this);
}

GdkFilterReturn GtkDisplay::FilterKeys(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkDisplay*>(data);
    auto* event = static_cast<XEvent*>(xevent);
    if (event->type != KeyPress) return GDK_FILTER_CONTINUE;
    unsigned state = event->xkey.state & ~(LockMask | Mod2Mask);
    for (auto& entry : self->keyGrabs_) {
        if (entry.second.keycode == event->xkey.keycode && entry.second.state == state) {
            entry.second.onPressed();
            return GDK_FILTER_REMOVE;
        }
    }
    return GDK_FILTER_CONTINUE;
}

}  // namespace desktop
