// The program's icon in the desktop's status area, where the desktop has a
// host for status icons: a StatusNotifierItem with a com.canonical.dbusmenu
// menu, exported on the session bus with GDBus. Built into torvane-gtk.so.
// StatusIcon.cpp holds the item (export, registration with the watcher, its
// properties), StatusIconMenu.cpp the menu.
//
// The item is "Passive" (hosts hide it) while no camera streams and "Active"
// while one does. Without a watcher on the bus nothing shows and nothing
// fails; a watcher that starts later gets the item then.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

namespace desktop {

// One size of the icon: ARGB32 in network byte order, rows top down.
struct StatusIconPixmap {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> argb;
};

struct StatusIconSetup {
    std::string title;
    std::string iconName;
    std::vector<StatusIconPixmap> pixmaps;
    // Menu labels with "&" before the mnemonic letter, as the window's menu.
    std::string showText;
    std::string quitText;
    // The menu's Show (and the left button), About, Quit. \context gtk thread
    std::function<void()> onShow;
    std::function<void(unsigned commandId)> onCommand;
    std::function<void()> onQuit;
};

// Every member runs on the gtk thread, whose GMainContext (the default one)
// dispatches the bus's calls.
class StatusIcon {
  public:
    // Exports the item and its menu on `bus` and registers with the watcher
    // whenever one is on the bus.
    StatusIcon(GDBusConnection* bus, StatusIconSetup setup);
    // Unexports, gives the name back and stops watching for the watcher;
    // the caller iterates the context afterwards for what GDBus still has
    // to deliver.
    ~StatusIcon();
    StatusIcon(const StatusIcon&) = delete;
    StatusIcon& operator=(const StatusIcon&) = delete;

    // The About item: the same command and text as the window's menu.
    void SetAboutItem(unsigned commandId, const std::string& text);

    // "Active" while a camera streams, else "Passive".
    void SetActive(bool active);

  private:
    struct MenuItem {
        int id;
        std::string label;
    };

    static void OnNameAcquired(GDBusConnection*, const gchar* name, gpointer data);
    static void OnNameLost(GDBusConnection* bus, const gchar* name, gpointer data);
    static void OnWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data);
    static void OnRegistered(GObject* source, GAsyncResult* result, gpointer data);
    static void OnItemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer data);
    static GVariant* OnItemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* property, GError** error, gpointer data);
    static void OnMenuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer data);
    // One dbusmenu method: reads `parameters`, answers `invocation`.
    struct MenuMethod {
        const char* name;
        void (StatusIcon::*handle)(GVariant* parameters, GDBusMethodInvocation* invocation);
    };
    static const MenuMethod kMenuMethods[];
    void MenuGetLayout(GVariant* parameters, GDBusMethodInvocation* invocation);
    void MenuGetGroupProperties(GVariant* parameters, GDBusMethodInvocation* invocation);
    void MenuGetProperty(GVariant* parameters, GDBusMethodInvocation* invocation);
    void MenuEvent(GVariant* parameters, GDBusMethodInvocation* invocation);
    void MenuEventGroup(GVariant* parameters, GDBusMethodInvocation* invocation);
    void MenuAboutToShow(GVariant* parameters, GDBusMethodInvocation* invocation);
    void MenuAboutToShowGroup(GVariant* parameters, GDBusMethodInvocation* invocation);
    static GVariant* OnMenuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* property, GError** error, gpointer data);

    GVariant* Pixmaps() const;
    const MenuItem* FindItem(int id) const;
    GVariant* ItemProperties(int id, GVariant* names) const;
    GVariant* Layout(int id, int depth, GVariant* names) const;
    bool Clicked(int id);
    void Warn(const char* what, const char* why);

    GDBusConnection* bus_;
    StatusIconSetup setup_;
    std::string busName_;
    GDBusNodeInfo* itemInfo_ = nullptr;
    GDBusNodeInfo* menuInfo_ = nullptr;
    guint itemObject_ = 0;
    guint menuObject_ = 0;
    guint nameOwner_ = 0;
    guint watcherWatch_ = 0;
    GCancellable* cancellable_ = nullptr;
    bool active_ = false;
    bool warned_ = false;
    unsigned aboutCommand_ = 0;
    std::vector<MenuItem> items_;
    guint revision_ = 1;
};

}  // namespace desktop
