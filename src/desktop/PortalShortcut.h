// A global shortcut through the desktop's GlobalShortcuts portal
// (org.freedesktop.portal.GlobalShortcuts): the way a program gets a global
// hot key on Wayland, where no program may grab keys itself. Part of
// torvane-gtk.so; everything runs on the gtk thread.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/HotKey.h"

namespace desktop {

class PortalShortcut {
  public:
    // Asks the portal for a session and binds one shortcut in it; the
    // portal's answers arrive later (the desktop may ask the user first), so
    // a refusal is reported on standard error, not here. Null when the
    // session has no bus. `trigger` is the key as the portal writes it
    // ("CTRL+SHIFT+v"). \context gtk thread
    static std::unique_ptr<PortalShortcut> Bind(const std::string& id,
                                                const std::string& description,
                                                const std::string& trigger,
                                                std::function<void()> onActivated);

    // Closes the portal session: the desktop forgets the shortcut.
    ~PortalShortcut();

    PortalShortcut(const PortalShortcut&) = delete;
    PortalShortcut& operator=(const PortalShortcut&) = delete;

  private:
    PortalShortcut(GDBusConnection* bus, std::string id, std::string description,
                   std::string trigger, std::function<void()> onActivated);

    void RegisterApp();
    void CreateSession();
    void BindShortcut();
    // Calls `method` on the portal; its answer comes as a Response signal on
    // a request object whose path follows from `token`, subscribed first.
    void CallWithRequest(const char* method, GVariant* parameters, const std::string& token,
                         void (*onResponse)(PortalShortcut*, guint32, GVariant*));
    void Unsubscribe(guint* subscription);
    void ReportFailure(const std::string& what);

    static void OnCallDone(GObject* source, GAsyncResult* result, gpointer data);
    static void OnResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data);
    static void OnSessionCreated(PortalShortcut* self, guint32 response, GVariant* results);
    static void OnShortcutBound(PortalShortcut* self, guint32 response, GVariant* results);
    static void OnActivated(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant* parameters, gpointer data);

    GDBusConnection* bus_;
    std::string id_;
    std::string description_;
    std::string trigger_;
    std::function<void()> onActivated_;
    std::string sessionHandle_;
    guint responseSubscription_ = 0;
    guint activatedSubscription_ = 0;
    void (*pendingResponse_)(PortalShortcut*, guint32, GVariant*) = nullptr;
    // Cancelled when the object goes, so that no late answer reaches it.
    GCancellable* cancellable_;
    bool failed_ = false;
};

// The portal's name for a key: "CTRL+SHIFT+v" for Ctrl+Shift+V; empty for a
// key without a name.
std::string PortalTrigger(const platform::HotKey& key);

}  // namespace desktop
