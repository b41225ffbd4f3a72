// The status item's menu: com.canonical.dbusmenu's methods and properties
// over the item list (Show, About once the window's menu has it, Quit).
#include "desktop/StatusIconMenu.h"

#include <string>

#include "desktop/Mnemonic.h"
#include "desktop/StatusIcon.h"

namespace desktop {

const char kMenuXml[] = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

namespace {

// True when `names` (an "as", possibly empty: every property) asks for `name`.
bool Wanted(GVariant* names, const char* name) {
    if (names == nullptr || g_variant_n_children(names) == 0) return true;
    GVariantIter iter;
    const gchar* wanted = nullptr;
    g_variant_iter_init(&iter, names);
    while (g_variant_iter_next(&iter, "&s", &wanted))
        if (g_strcmp0(wanted, name) == 0) return true;
    return false;
}

void ReturnUnknownItem(GDBusMethodInvocation* invocation, int id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "no menu item %d", id);
}
}  // namespace

void StatusIcon::SetAboutItem(unsigned commandId, const std::string& text) {
    aboutCommand_ = commandId;
    MenuItem about{kAboutId, GtkMnemonic(text)};
    auto quit = items_.begin();
    while (quit != items_.end() && quit->id != kQuitId) ++quit;
    bool replaced = false;
    for (MenuItem& item : items_) {
        if (item.id == kAboutId) {
            item = about;
            replaced = true;
        }
    }
    if (!replaced) items_.insert(quit, about);
    ++revision_;
    if (menuObject_ != 0)
        g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                      g_variant_new("(ui)", revision_, 0), nullptr);
}

const StatusIcon::MenuItem* StatusIcon::FindItem(int id) const {
    for (const MenuItem& item : items_)
        if (item.id == id) return &item;
    return nullptr;
}

// The properties of the root (0) or an item, those of `names` only; the
// defaults (visible, standard type) are not sent.
GVariant* StatusIcon::ItemProperties(int id, GVariant* names) const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
        if (Wanted(names, "children-display"))
            g_variant_builder_add(&builder, "{sv}", "children-display",
                                  g_variant_new_string("submenu"));
    } else if (const MenuItem* item = FindItem(id)) {
        if (Wanted(names, "label"))
            g_variant_builder_add(&builder, "{sv}", "label",
                                  g_variant_new_string(item->label.c_str()));
        if (Wanted(names, "enabled"))
            g_variant_builder_add(&builder, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&builder);
}

// (id, properties, children): the root has the items, the items have none.
GVariant* StatusIcon::Layout(int id, int depth, GVariant* names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
        for (const MenuItem& item : items_)
            g_variant_builder_add(&children, "v", Layout(item.id, depth - 1, names));
    }
    return g_variant_new("(i@a{sv}@av)", id, ItemProperties(id, names),
                         g_variant_builder_end(&children));
}

// False for an id that is no item. The actions only post to the dialog.
bool StatusIcon::Clicked(int id) {
    switch (id) {
        case kShowId:
            setup_.onShow();
            return true;
        case kAboutId:
            if (FindItem(kAboutId) == nullptr) return false;
            setup_.onCommand(aboutCommand_);
            return true;
        case kQuitId:
            setup_.onQuit();
            return true;
        default:
            return id == 0;
    }
}

void StatusIcon::MenuGetLayout(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 parent = 0;
    gint32 depth = 0;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    if (parent != 0 && FindItem(parent) == nullptr) {
        ReturnUnknownItem(invocation, parent);
    } else {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u@(ia{sv}av))", revision_, Layout(parent, depth, names)));
    }
    g_variant_unref(names);
}

void StatusIcon::MenuGetGroupProperties(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ia{sv})"));
    gsize count = 0;
    const gint32* wanted =
        static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    // An empty list asks for every item.
    std::vector<int> chosen(wanted, wanted + count);
    if (chosen.empty())
        for (const MenuItem& item : items_) chosen.push_back(item.id);
    for (int id : chosen)
        if (id == 0 || FindItem(id) != nullptr)
            g_variant_builder_add(&builder, "(i@a{sv})", id, ItemProperties(id, names));
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&builder)));
    g_variant_unref(ids);
    g_variant_unref(names);
}

void StatusIcon::MenuGetProperty(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &name);
    GVariant* all = ItemProperties(id, nullptr);
    GVariant* value = g_variant_lookup_value(all, name, nullptr);
    g_variant_unref(g_variant_ref_sink(all));
    if (value == nullptr)
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "menu item %d has no property %s", id, name);
    else
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    if (value != nullptr) g_variant_unref(value);
}

void StatusIcon::MenuEvent(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    bool known =
        g_strcmp0(event, "clicked") == 0 ? Clicked(id) : id == 0 || FindItem(id) != nullptr;
    if (known)
        g_dbus_method_invocation_return_value(invocation, nullptr);
    else
        ReturnUnknownItem(invocation, id);
}

void StatusIcon::MenuEventGroup(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const gchar* event = nullptr;
    gsize count = 0;
    gsize failed = 0;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        ++count;
        bool known =
            g_strcmp0(event, "clicked") == 0 ? Clicked(id) : id == 0 || FindItem(id) != nullptr;
        if (!known) {
            ++failed;
            g_variant_builder_add(&errors, "i", id);
        }
    }
    g_variant_iter_free(events);
    if (count > 0 && failed == count) {
        g_variant_builder_clear(&errors);
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no such menu items");
    } else {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    }
}

void StatusIcon::MenuAboutToShow(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    if (id == 0 || FindItem(id) != nullptr)
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    else
        ReturnUnknownItem(invocation, id);
}

void StatusIcon::MenuAboutToShowGroup(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariantIter* ids = nullptr;
    g_variant_get(parameters, "(ai)", &ids);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id))
        if (id != 0 && FindItem(id) == nullptr) g_variant_builder_add(&errors, "i", id);
    g_variant_iter_free(ids);
    // The menu never changes on opening: no item needs an update.
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
}

// The com.canonical.dbusmenu methods, one handler each.
const StatusIcon::MenuMethod StatusIcon::kMenuMethods[] = {
    {"GetLayout", &StatusIcon::MenuGetLayout},
    {"GetGroupProperties", &StatusIcon::MenuGetGroupProperties},
    {"GetProperty", &StatusIcon::MenuGetProperty},
    {"Event", &StatusIcon::MenuEvent},
    {"EventGroup", &StatusIcon::MenuEventGroup},
    {"AboutToShow", &StatusIcon::MenuAboutToShow},
    {"AboutToShowGroup", &StatusIcon::MenuAboutToShowGroup},
};

void StatusIcon::OnMenuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* method, GVariant* parameters,
                            GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusIcon*>(data);
    for (const MenuMethod& entry : kMenuMethods) {
        if (g_strcmp0(method, entry.name) == 0) {
            (self->*entry.handle)(parameters, invocation);
            return;
        }
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
}

GVariant* StatusIcon::OnMenuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* property, GError** error, gpointer) {
    if (g_strcmp0(property, "Version") == 0) return g_variant_new_uint32(3);
    if (g_strcmp0(property, "TextDirection") == 0) return g_variant_new_string("ltr");
    if (g_strcmp0(property, "Status") == 0) return g_variant_new_string("normal");
    if (g_strcmp0(property, "IconThemePath") == 0) return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

}  // namespace desktop
