#include "desktop/PortalShortcut.h"

#include <cstdio>

#include "desktop/SessionBus.h"

namespace desktop {
namespace {

constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kShortcutsInterface[] = "org.freedesktop.portal.GlobalShortcuts";
constexpr char kRequestInterface[] = "org.freedesktop.portal.Request";
constexpr char kSessionInterface[] = "org.freedesktop.portal.Session";
constexpr char kRegistryInterface[] = "org.freedesktop.host.portal.Registry";
// The basename of the desktop entry the package installs in
// share/applications: the portal names us after it.
constexpr char kAppId[] = "torvane";
constexpr int kCallTimeoutMs = 30000;

// A token unique to this process and call, as the portal's handle_token.
std::string NewToken() {
    static unsigned counter = 0;
    char token[48];
    std::snprintf(token, sizeof token, "torvane_%u_%08x", ++counter, g_random_int());
    return token;
}

// Where the portal puts the request object for `token`:
// /org/freedesktop/portal/desktop/request/SENDER/TOKEN, SENDER being our
// unique name without its ':' and with '_' for '.'.
std::string RequestPath(GDBusConnection* bus, const std::string& token) {
    std::string sender = g_dbus_connection_get_unique_name(bus);
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.') c = '_';
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

}  // namespace

std::string PortalTrigger(const platform::HotKey& key) {
    if (key.keyName.empty()) return {};
    std::string trigger;
    if (key.control) trigger += "CTRL+";
    if (key.alt) trigger += "ALT+";
    if (key.shift) trigger += "SHIFT+";
    if (key.super) trigger += "LOGO+";
    return trigger + key.keyName;
}

std::unique_ptr<PortalShortcut> PortalShortcut::Bind(const std::string& id,
                                                     const std::string& description,
                                                     const std::string& trigger,
                                                     std::function<void()> onActivated) {
    GDBusConnection* bus = SessionBus();
    if (bus == nullptr) return nullptr;
    std::unique_ptr<PortalShortcut> shortcut(
        new PortalShortcut(bus, id, description, trigger, std::move(onActivated)));
    shortcut->RegisterApp();
    return shortcut;
}

PortalShortcut::PortalShortcut(GDBusConnection* bus, std::string id, std::string description,
                               std::string trigger, std::function<void()> onActivated)
    : bus_(bus),
      id_(std::move(id)),
      description_(std::move(description)),
      trigger_(std::move(trigger)),
      onActivated_(std::move(onActivated)),
      cancellable_(g_cancellable_new()) {
    g_object_ref(bus_);
    activatedSubscription_ = g_dbus_connection_signal_subscribe(
        bus_, kPortalName, kShortcutsInterface, "Activated", kPortalPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, OnActivated, this, nullptr);
}

PortalShortcut::~PortalShortcut() {
    g_cancellable_cancel(cancellable_);
    Unsubscribe(&responseSubscription_);
    Unsubscribe(&activatedSubscription_);
    if (!sessionHandle_.empty()) {
        // The answer does not matter: the session also ends with our connection.
        g_dbus_connection_call(bus_, kPortalName, sessionHandle_.c_str(), kSessionInterface,
                               "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                               nullptr, nullptr);
    }
    g_object_unref(cancellable_);
    g_object_unref(bus_);
}

void PortalShortcut::Unsubscribe(guint* subscription) {
    if (*subscription != 0) g_dbus_connection_signal_unsubscribe(bus_, *subscription);
    *subscription = 0;
}

void PortalShortcut::ReportFailure(const std::string& what) {
    if (failed_) return;
    failed_ = true;
    std::fprintf(stderr,
                 "torvane: no global hot key from the desktop (%s); `torvane --toggle` shows and "
                 "hides the window, for the desktop's own shortcut settings\n",
                 what.c_str());
    std::fflush(stderr);
}

// A program outside a sandbox tells the portal who it is before its first
// call; older portals lack the interface, and then the call fails and the
// portal goes on without a name for us.
void PortalShortcut::RegisterApp() {
    g_dbus_connection_call(
        bus_, kPortalName, kPortalPath, kRegistryInterface, "Register",
        g_variant_new("(sa{sv})", kAppId, nullptr), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
        cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply != nullptr) g_variant_unref(reply);
            bool cancelled =
                error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            if (error != nullptr) g_error_free(error);
            if (!cancelled) static_cast<PortalShortcut*>(data)->CreateSession();
        },
        this);
}

void PortalShortcut::CreateSession() {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    std::string token = NewToken();
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(NewToken().c_str()));
    CallWithRequest("CreateSession", g_variant_new("(a{sv})", &options), token, OnSessionCreated);
}

void PortalShortcut::BindShortcut() {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "description",
                          g_variant_new_string(description_.c_str()));
    if (!trigger_.empty())
        g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                              g_variant_new_string(trigger_.c_str()));
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&shortcuts, "(sa{sv})", id_.c_str(), &properties);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    std::string token = NewToken();
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    CallWithRequest(
        "BindShortcuts",
        g_variant_new("(oa(sa{sv})sa{sv})", sessionHandle_.c_str(), &shortcuts, "", &options),
        token, OnShortcutBound);
}

void PortalShortcut::CallWithRequest(const char* method, GVariant* parameters,
                                     const std::string& token,
                                     void (*onResponse)(PortalShortcut*, guint32, GVariant*)) {
    Unsubscribe(&responseSubscription_);
    pendingResponse_ = onResponse;
    responseSubscription_ = g_dbus_connection_signal_subscribe(
        bus_, kPortalName, kRequestInterface, "Response", RequestPath(bus_, token).c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, OnResponse, this, nullptr);
    // The subscription's match rule goes to the bus before the call does, so
    // the answer cannot slip past it.
    g_dbus_connection_call(bus_, kPortalName, kPortalPath, kShortcutsInterface, method, parameters,
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                           cancellable_, OnCallDone, this);
}

void PortalShortcut::OnCallDone(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
        // Cancelled: the object is gone already.
        if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            auto* self = static_cast<PortalShortcut*>(data);
            gchar* remote = g_dbus_error_get_remote_error(error);
            g_dbus_error_strip_remote_error(error);
            self->ReportFailure(remote != nullptr ? remote : error->message);
            g_free(remote);
            self->Unsubscribe(&self->responseSubscription_);
        }
        g_error_free(error);
        return;
    }
    g_variant_unref(reply);
}

void PortalShortcut::OnResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar*, GVariant* parameters, gpointer data) {
    auto* self = static_cast<PortalShortcut*>(data);
    guint32 response = 0;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response, &results);
    auto handler = self->pendingResponse_;
    self->pendingResponse_ = nullptr;
    self->Unsubscribe(&self->responseSubscription_);
    if (handler != nullptr) handler(self, response, results);
    g_variant_unref(results);
}

void PortalShortcut::OnSessionCreated(PortalShortcut* self, guint32 response, GVariant* results) {
    // The handle is a string in the portal's documents and an object path in
    // some of its versions: either is taken.
    const gchar* handle = nullptr;
    if (response == 0 &&
        (g_variant_lookup(results, "session_handle", "&s", &handle) ||
         g_variant_lookup(results, "session_handle", "&o", &handle)) &&
        g_variant_is_object_path(handle)) {
        self->sessionHandle_ = handle;
        self->BindShortcut();
        return;
    }
    self->ReportFailure(response == 0 ? "no session" : "no session: refused");
}

void PortalShortcut::OnShortcutBound(PortalShortcut* self, guint32 response, GVariant*) {
    if (response != 0) self->ReportFailure("the shortcut was refused");
}

void PortalShortcut::OnActivated(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant* parameters, gpointer data) {
    auto* self = static_cast<PortalShortcut*>(data);
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    if (self->sessionHandle_ == session && self->id_ == id) self->onActivated_();
}

}  // namespace desktop
