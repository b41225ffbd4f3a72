#include "desktop/StatusIcon.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include "desktop/Mnemonic.h"
#include "desktop/StatusIconMenu.h"

namespace desktop {
namespace {

constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

constexpr char kItemXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

GVariant* EmptyPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

StatusIcon::StatusIcon(GDBusConnection* bus, StatusIconSetup setup)
    : bus_(bus), setup_(std::move(setup)) {
    g_object_ref(bus_);
    items_ = {{kShowId, GtkMnemonic(setup_.showText)}, {kQuitId, GtkMnemonic(setup_.quitText)}};
    busName_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    cancellable_ = g_cancellable_new();
    itemInfo_ = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    menuInfo_ = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
    static const GDBusInterfaceVTable itemTable = {OnItemCall, OnItemProperty, nullptr, {}};
    static const GDBusInterfaceVTable menuTable = {OnMenuCall, OnMenuProperty, nullptr, {}};
    GError* error = nullptr;
    itemObject_ = g_dbus_connection_register_object(bus_, kItemPath, itemInfo_->interfaces[0],
                                                    &itemTable, this, nullptr, &error);
    if (itemObject_ != 0)
        menuObject_ = g_dbus_connection_register_object(bus_, kMenuPath, menuInfo_->interfaces[0],
                                                        &menuTable, this, nullptr, &error);
    if (menuObject_ == 0) {
        Warn("cannot export", error->message);
        g_error_free(error);
        return;
    }
    // The watcher is looked for once the name is ours: the item registers
    // under its name.
    nameOwner_ = g_bus_own_name_on_connection(bus_, busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                              OnNameAcquired, OnNameLost, this, nullptr);
}

StatusIcon::~StatusIcon() {
    g_cancellable_cancel(cancellable_);
    if (watcherWatch_ != 0) g_bus_unwatch_name(watcherWatch_);
    if (nameOwner_ != 0) g_bus_unown_name(nameOwner_);
    if (menuObject_ != 0) g_dbus_connection_unregister_object(bus_, menuObject_);
    if (itemObject_ != 0) g_dbus_connection_unregister_object(bus_, itemObject_);
    g_dbus_node_info_unref(menuInfo_);
    g_dbus_node_info_unref(itemInfo_);
    g_object_unref(cancellable_);
    g_object_unref(bus_);
}

void StatusIcon::SetActive(bool active) {
    if (active == active_) return;
    active_ = active;
    if (itemObject_ != 0)
        g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, "NewStatus",
                                      g_variant_new("(s)", active ? "Active" : "Passive"), nullptr);
}

void StatusIcon::OnNameAcquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusIcon*>(data);
    if (self->watcherWatch_ != 0) return;
    self->watcherWatch_ =
        g_bus_watch_name_on_connection(self->bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       OnWatcherAppeared, nullptr, self, nullptr);
}

// Also when the bus closes (`bus` then is null): no warning for that.
void StatusIcon::OnNameLost(GDBusConnection* bus, const gchar* name, gpointer data) {
    if (bus == nullptr || g_dbus_connection_is_closed(bus)) return;
    static_cast<StatusIcon*>(data)->Warn(name, "the name is taken");
}

// Each time a watcher starts (a desktop started after us, or restarted).
void StatusIcon::OnWatcherAppeared(GDBusConnection*, const gchar*, const gchar* owner,
                                   gpointer data) {
    auto* self = static_cast<StatusIcon*>(data);
    g_dbus_connection_call(self->bus_, owner, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->busName_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, self->cancellable_, OnRegistered, self);
}

void StatusIcon::OnRegistered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) {
        g_variant_unref(reply);
        return;
    }
    // Cancelled: the icon is gone and `data` with it.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        static_cast<StatusIcon*>(data)->Warn("not registered", error->message);
    g_error_free(error);
}

void StatusIcon::Warn(const char* what, const char* why) {
    if (warned_) return;
    warned_ = true;
    std::fprintf(stderr, "torvane: no status icon: %s: %s\n", what, why);
    std::fflush(stderr);
}

GVariant* StatusIcon::Pixmaps() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const StatusIconPixmap& pixmap : setup_.pixmaps) {
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(),
                                                    pixmap.argb.size(), 1);
        g_variant_builder_add(&builder, "(ii@ay)", pixmap.width, pixmap.height, bytes);
    }
    return g_variant_builder_end(&builder);
}

void StatusIcon::OnItemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                            gpointer data) {
    auto* self = static_cast<StatusIcon*>(data);
    // The left button shows the window; the menu comes from the Menu
    // property, so ContextMenu, the middle button and the wheel do nothing.
    if (g_strcmp0(method, "Activate") == 0) self->setup_.onShow();
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusIcon::OnItemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* property, GError** error, gpointer data) {
    auto* self = static_cast<StatusIcon*>(data);
    const StatusIconSetup& setup = self->setup_;
    if (g_strcmp0(property, "Category") == 0) return g_variant_new_string("ApplicationStatus");
    if (g_strcmp0(property, "Id") == 0) return g_variant_new_string("torvane");
    if (g_strcmp0(property, "Title") == 0) return g_variant_new_string(setup.title.c_str());
    if (g_strcmp0(property, "Status") == 0)
        return g_variant_new_string(self->active_ ? "Active" : "Passive");
    if (g_strcmp0(property, "IconName") == 0) return g_variant_new_string(setup.iconName.c_str());
    if (g_strcmp0(property, "IconPixmap") == 0) return self->Pixmaps();
    if (g_strcmp0(property, "ToolTip") == 0)
        return g_variant_new("(s@a(iiay)ss)", setup.iconName.c_str(), self->Pixmaps(),
                             setup.title.c_str(), "");
    if (g_strcmp0(property, "ItemIsMenu") == 0) return g_variant_new_boolean(FALSE);
    if (g_strcmp0(property, "Menu") == 0) return g_variant_new_object_path(kMenuPath);
    if (g_str_has_suffix(property, "Pixmap")) return EmptyPixmaps();
    if (g_str_has_suffix(property, "Name") || g_strcmp0(property, "IconThemePath") == 0)
        return g_variant_new_string("");
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

}  // namespace desktop
