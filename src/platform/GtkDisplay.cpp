// The dialog's window on a desktop: GTK 3, built into torvane-gtk.so and
// loaded by platform/Display.cpp only when a display is present.
//
// GTK is not thread-safe: every GTK call runs on the window system's own
// thread ("gtk"), which runs GTK's main loop. Calls from the dialog's GUI
// thread are marshalled there with g_main_context_invoke and waited for; the
// camera stream thread only stores its newest frame and schedules one
// g_idle_add. Callbacks into the dialog (close, menu, hot key, status icon)
// run on the gtk thread and only post messages.
#include <X11/Xlib.h>
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/DisplayBackend.h"
#include "platform/Mnemonic.h"
#include "platform/PortalShortcut.h"
#include "platform/SessionBus.h"
#include "platform/StatusIcon.h"

namespace platform {
namespace {

constexpr unsigned kVkF1 = 0x70;

class GtkDisplay final : public DisplayBackend {
  public:
    explicit GtkDisplay(const DialogWindowSetup& setup) : setup_(setup) {}

    // Starts the gtk thread; false when the display cannot be opened.
    bool Open() {
        auto opened = std::make_shared<std::promise<bool>>();
        std::future<bool> result = opened->get_future();
        thread_ = std::thread([this, opened] {
            if (!gtk_init_check(nullptr, nullptr)) {
                opened->set_value(false);
                return;
            }
            context_ = g_main_context_default();
            loop_ = g_main_loop_new(context_, FALSE);
            CreateWindow();
            opened->set_value(true);
            g_main_loop_run(loop_);
            DestroyWidgets();
            g_main_loop_unref(loop_);
        });
        bool ok = result.get();
        if (!ok) thread_.join();
        return ok;
    }

    void* VideoHostWindow() override { return video_; }

    void ShowDialogWindow(bool visible) override {
        visible_ = visible;
        RunOnGtk([this, visible] {
            if (visible) {
                gtk_widget_show_all(window_);
                gtk_window_present(GTK_WINDOW(window_));
            } else {
                gtk_widget_hide(window_);
                std::lock_guard<std::mutex> lock(frameMutex_);
                if (picture_ != nullptr) g_object_unref(picture_);
                picture_ = nullptr;
            }
        });
    }

    void AppendAboutMenuItem(unsigned commandId, const std::string& text) override {
        RunOnGtk([this, commandId, text] {
            // The separator parts the item from those above it, if any.
            GList* items = gtk_container_get_children(GTK_CONTAINER(menu_));
            if (items != nullptr)
                gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
            g_list_free(items);
            GtkWidget* item = gtk_menu_item_new_with_mnemonic(GtkMnemonic(text).c_str());
            g_object_set_data(G_OBJECT(item), "torvane-command", GUINT_TO_POINTER(commandId));
            g_signal_connect(item, "activate", G_CALLBACK(OnMenuItem), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
            gtk_widget_show_all(menu_);
            if (statusIcon_) statusIcon_->SetAboutItem(commandId, text);
        });
    }

    // The program has no icon file; the drawn one serves for the window.
    void SetDialogIcon(void*) override {
        RunOnGtk([this] { gtk_window_set_icon(GTK_WINDOW(window_), icon_); });
    }

    bool RegisterHotKey(int id, unsigned modifiers, unsigned virtualKey,
                        std::function<void()> onPressed) override {
        bool registered = false;
        RunOnGtk([&] { registered = GrabKey(id, modifiers, virtualKey, std::move(onPressed)); });
        return registered;
    }

    void UnregisterHotKey(int id) override {
        RunOnGtk([this, id] { UngrabKey(id); });
    }

    void ShowMessageBox(const std::string& text, const std::string& caption) override {
        std::mutex mutex;
        std::condition_variable closed;
        bool done = false;
        std::function<void()> onClosed = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            closed.notify_one();
        };
        RunOnGtk([&] {
            GtkWidget* box = gtk_message_dialog_new(
                gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL,
                GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", text.c_str());
            gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
            g_object_set_data_full(G_OBJECT(box), "torvane-closed",
                                   new std::function<void()>(onClosed), DeleteFunction);
            g_signal_connect(box, "response", G_CALLBACK(OnBoxResponse), nullptr);
            gtk_widget_show_all(box);
            gtk_window_present(GTK_WINDOW(box));
        });
        std::unique_lock<std::mutex> lock(mutex);
        closed.wait(lock, [&] { return done; });
    }

    void ShowAboutBox(const AboutBoxTexts& texts) override {
        RunOnGtk([this, texts] {
            if (about_ != nullptr) {
                gtk_window_present(GTK_WINDOW(about_));
                return;
            }
            about_ = gtk_dialog_new();
            GtkWindow* window = GTK_WINDOW(about_);
            gtk_window_set_title(window, texts.caption.c_str());
            gtk_window_set_transient_for(window, GTK_WINDOW(window_));
            gtk_window_set_modal(window, TRUE);
            gtk_window_set_resizable(window, FALSE);
            GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 18);
            gtk_container_set_border_width(GTK_CONTAINER(row), 14);
            GtkWidget* image = gtk_image_new_from_pixbuf(icon_);
            gtk_widget_set_valign(image, GTK_ALIGN_START);
            gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
            GtkWidget* lines = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
            for (const std::string& line : texts.lines) {
                GtkWidget* label = gtk_label_new(line.c_str());
                gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
                gtk_box_pack_start(GTK_BOX(lines), label, FALSE, FALSE, 0);
            }
            gtk_box_pack_start(GTK_BOX(row), lines, TRUE, TRUE, 0);
            gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(about_))), row, TRUE,
                               TRUE, 0);
            GtkWidget* ok =
                gtk_dialog_add_button(GTK_DIALOG(about_), texts.okText.c_str(), GTK_RESPONSE_OK);
            gtk_dialog_set_default_response(GTK_DIALOG(about_), GTK_RESPONSE_OK);
            gtk_widget_grab_default(ok);
            g_signal_connect(about_, "response", G_CALLBACK(OnAboutResponse), this);
            gtk_widget_show_all(about_);
            gtk_window_present(window);
        });
    }

    void SetCameraStreaming(bool streaming) override {
        RunOnGtk([this, streaming] {
            if (statusIcon_) statusIcon_->SetActive(streaming);
        });
    }

    // \context camera stream thread: stores the newest frame; one idle call
    // decodes whichever frame is newest when it runs.
    void ShowVideoFrame(const char* base64Jpeg, std::size_t length) override {
        if (!visible_ || closed_) return;
        std::lock_guard<std::mutex> lock(frameMutex_);
        newest_.assign(base64Jpeg, length);
        if (decodePending_) return;
        decodePending_ = true;
        g_main_context_invoke(context_, DecodeNewest, this);
    }

    void Close() override {
        if (closed_.exchange(true)) return;
        visible_ = false;
        g_main_context_invoke(context_, QuitLoop, loop_);
        thread_.join();
    }

  private:
    struct HotKey {
        KeyCode keycode;
        unsigned state;
        std::function<void()> onPressed;
    };

    static void DeleteFunction(gpointer data) { delete static_cast<std::function<void()>*>(data); }

    // Runs `work` on the gtk thread and waits for it. \context any thread
    void RunOnGtk(std::function<void()> work) {
        if (closed_) return;
        if (std::this_thread::get_id() == thread_.get_id()) {
            work();
            return;
        }
        struct Call {
            std::function<void()> work;
            std::mutex mutex;
            std::condition_variable finished;
            bool done = false;
        } call;
        call.work = std::move(work);
        g_main_context_invoke(
            context_,
            [](gpointer data) -> gboolean {
                auto* c = static_cast<Call*>(data);
                c->work();
                std::lock_guard<std::mutex> lock(c->mutex);
                c->done = true;
                c->finished.notify_one();
                return G_SOURCE_REMOVE;
            },
            &call);
        std::unique_lock<std::mutex> lock(call.mutex);
        call.finished.wait(lock, [&] { return call.done; });
    }

    void CreateWindow() {
        icon_ = DrawIcon(32);
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* window = GTK_WINDOW(window_);
        gtk_window_set_title(window, setup_.caption.c_str());
        gtk_window_set_resizable(window, FALSE);
        gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
        gtk_window_set_icon(window, icon_);
        gtk_widget_set_size_request(window_, setup_.width, setup_.height);
        GtkWidget* fixed = gtk_fixed_new();
        video_ = gtk_drawing_area_new();
        gtk_widget_set_size_request(video_, setup_.videoWidth, setup_.videoHeight);
        gtk_fixed_put(GTK_FIXED(fixed), video_, setup_.videoX, setup_.videoY);
        gtk_container_add(GTK_CONTAINER(window_), fixed);
        g_signal_connect(video_, "draw", G_CALLBACK(OnDrawVideo), this);
        g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
        g_signal_connect(window_, "key-press-event", G_CALLBACK(OnKeyPress), this);
        gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK);
        g_signal_connect(window_, "button-press-event", G_CALLBACK(OnButtonPress), this);
        menu_ = gtk_menu_new();
        gtk_menu_attach_to_widget(GTK_MENU(menu_), window_, nullptr);
        // The window exists from the start, hidden.
        gtk_widget_show_all(fixed);
        gtk_widget_realize(window_);
        CreateStatusIcon();
    }

    // Only with a session bus; the icon itself waits for a watcher.
    void CreateStatusIcon() {
        GDBusConnection* bus = SessionBus();
        if (bus == nullptr) return;
        StatusIconSetup icon;
        icon.title = setup_.caption;
        icon.iconName = "camera-web";
        for (int size : {22, 32, 48}) icon.pixmaps.push_back(PixmapOf(size));
        icon.showText = setup_.showMenuText;
        icon.quitText = setup_.quitMenuText;
        icon.onShow = setup_.onShow;
        icon.onCommand = setup_.onSysCommand;
        icon.onQuit = setup_.onClose;
        statusIcon_ = std::make_unique<StatusIcon>(bus, std::move(icon));
    }

    // The drawn icon as a status icon carries it: ARGB, byte by byte.
    static StatusIconPixmap PixmapOf(int size) {
        GdkPixbuf* drawn = DrawIcon(size);
        GdkPixbuf* pixbuf = gdk_pixbuf_get_has_alpha(drawn)
                                ? static_cast<GdkPixbuf*>(g_object_ref(drawn))
                                : gdk_pixbuf_add_alpha(drawn, FALSE, 0, 0, 0);
        g_object_unref(drawn);
        StatusIconPixmap pixmap;
        pixmap.width = gdk_pixbuf_get_width(pixbuf);
        pixmap.height = gdk_pixbuf_get_height(pixbuf);
        const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
        int stride = gdk_pixbuf_get_rowstride(pixbuf);
        pixmap.argb.reserve(static_cast<std::size_t>(pixmap.width) * pixmap.height * 4);
        for (int y = 0; y < pixmap.height; ++y) {
            for (int x = 0; x < pixmap.width; ++x) {
                const guchar* rgba = pixels + y * stride + x * 4;
                pixmap.argb.insert(pixmap.argb.end(), {rgba[3], rgba[0], rgba[1], rgba[2]});
            }
        }
        g_object_unref(pixbuf);
        return pixmap;
    }

    void DestroyWidgets() {
        statusIcon_.reset();
        for (auto& entry : hotKeys_) UngrabOne(entry.second);
        hotKeys_.clear();
        portalKeys_.clear();
        if (about_ != nullptr) gtk_widget_destroy(about_);
        about_ = nullptr;
        gtk_widget_destroy(window_);
        window_ = nullptr;
        {
            std::lock_guard<std::mutex> lock(frameMutex_);
            if (picture_ != nullptr) g_object_unref(picture_);
            picture_ = nullptr;
        }
        g_object_unref(icon_);
        // What is still queued (a frame's decoding, the bus's last replies)
        // runs now, without the frame lock.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        CloseSessionBus();
    }

    // A camera over a black screen: the program icon.
    static GdkPixbuf* DrawIcon(int size) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
        cairo_t* cr = cairo_create(surface);
        double s = size / 32.0;
        cairo_scale(cr, s, s);
        cairo_set_source_rgb(cr, 0.10, 0.30, 0.55);
        cairo_rectangle(cr, 2, 8, 28, 19);
        cairo_fill(cr);
        cairo_rectangle(cr, 11, 4, 10, 5);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_arc(cr, 16, 17.5, 7, 0, 2 * G_PI);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.10, 0.30, 0.55);
        cairo_arc(cr, 16, 17.5, 4, 0, 2 * G_PI);
        cairo_fill(cr);
        cairo_destroy(cr);
        GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
        cairo_surface_destroy(surface);
        return pixbuf;
    }

    static unsigned long KeySymOf(unsigned virtualKey) {
        if (virtualKey >= 'A' && virtualKey <= 'Z') return GDK_KEY_a + (virtualKey - 'A');
        if (virtualKey >= '0' && virtualKey <= '9') return GDK_KEY_0 + (virtualKey - '0');
        if (virtualKey >= kVkF1 && virtualKey < kVkF1 + 12)
            return GDK_KEY_F1 + (virtualKey - kVkF1);
        return 0;
    }

    // Lock keys (Caps Lock, Num Lock) must not stop the hot key.
    static constexpr unsigned kIgnored[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

    bool GrabKey(int id, unsigned modifiers, unsigned virtualKey, std::function<void()> onPressed) {
        GdkDisplay* display = gdk_display_get_default();
        if (!GDK_IS_X11_DISPLAY(display))
            return BindPortalShortcut(id, modifiers, virtualKey, std::move(onPressed));
        Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
        unsigned long keysym = KeySymOf(virtualKey);
        KeyCode keycode = keysym != 0 ? XKeysymToKeycode(xdisplay, keysym) : 0;
        if (keycode == 0) return false;
        unsigned state = 0;
        if (modifiers & MOD_ALT) state |= Mod1Mask;
        if (modifiers & MOD_CONTROL) state |= ControlMask;
        if (modifiers & MOD_SHIFT) state |= ShiftMask;
        if (modifiers & MOD_WIN) state |= Mod4Mask;
        UngrabKey(id);
        HotKey key{keycode, state, std::move(onPressed)};
        gdk_x11_display_error_trap_push(display);
        for (unsigned extra : kIgnored)
            XGrabKey(xdisplay, keycode, state | extra, DefaultRootWindow(xdisplay), False,
                     GrabModeAsync, GrabModeAsync);
        // BadAccess: another program holds the key.
        if (gdk_x11_display_error_trap_pop(display) != 0) {
            UngrabOne(key);
            return false;
        }
        if (hotKeys_.empty()) gdk_window_add_filter(nullptr, FilterKeys, this);
        hotKeys_[id] = std::move(key);
        return true;
    }

    void UngrabOne(const HotKey& key) {
        GdkDisplay* display = gdk_display_get_default();
        Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
        gdk_x11_display_error_trap_push(display);
        for (unsigned extra : kIgnored)
            XUngrabKey(xdisplay, key.keycode, key.state | extra, DefaultRootWindow(xdisplay));
        gdk_x11_display_error_trap_pop_ignored(display);
    }

    // Wayland: no program may grab keys; the desktop binds the key for us
    // through its GlobalShortcuts portal, if it offers one, and may ask the
    // user or pick another key first. True when the request is on its way.
    bool BindPortalShortcut(int id, unsigned modifiers, unsigned virtualKey,
                            std::function<void()> onPressed) {
        const gchar* keyName = gdk_keyval_name(KeySymOf(virtualKey));
        std::string trigger = PortalTrigger(modifiers, keyName != nullptr ? keyName : "");
        portalKeys_.erase(id);
        auto shortcut =
            PortalShortcut::Bind("hotkey-" + std::to_string(id), setup_.hotKeyDescription, trigger,
                                 std::move(onPressed));
        if (shortcut == nullptr) return false;
        portalKeys_[id] = std::move(shortcut);
        return true;
    }

    void UngrabKey(int id) {
        portalKeys_.erase(id);
        auto found = hotKeys_.find(id);
        if (found == hotKeys_.end()) return;
        UngrabOne(found->second);
        hotKeys_.erase(found);
        if (hotKeys_.empty()) gdk_window_remove_filter(nullptr, FilterKeys, this);
    }

    static GdkFilterReturn FilterKeys(GdkXEvent* xevent, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkDisplay*>(data);
        auto* event = static_cast<XEvent*>(xevent);
        if (event->type != KeyPress) return GDK_FILTER_CONTINUE;
        unsigned state = event->xkey.state & ~(LockMask | Mod2Mask);
        for (auto& entry : self->hotKeys_) {
            if (entry.second.keycode == event->xkey.keycode && entry.second.state == state) {
                entry.second.onPressed();
                return GDK_FILTER_REMOVE;
            }
        }
        return GDK_FILTER_CONTINUE;
    }

    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<GtkDisplay*>(data)->setup_.onClose();
        return TRUE;  // the dialog ends and destroys the window itself
    }

    static gboolean OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
        auto* self = static_cast<GtkDisplay*>(data);
        switch (event->keyval) {
            case GDK_KEY_Escape:
                self->setup_.onClose();
                return TRUE;
            case GDK_KEY_Return:
            case GDK_KEY_KP_Enter:
            case GDK_KEY_ISO_Enter:
                return TRUE;  // Enter never closes the dialog
            case GDK_KEY_space:
                if ((event->state & GDK_MOD1_MASK) == 0) return FALSE;
                self->PopUpMenu(reinterpret_cast<GdkEvent*>(event));
                return TRUE;
            case GDK_KEY_Menu:
            case GDK_KEY_F10:
                if (event->keyval == GDK_KEY_F10 && (event->state & GDK_SHIFT_MASK) == 0)
                    return FALSE;
                self->PopUpMenu(reinterpret_cast<GdkEvent*>(event));
                return TRUE;
            default:
                return FALSE;
        }
    }

    // The window's menu, as the system menu: the right button, Alt+Space,
    // Shift+F10 or the Menu key.
    static gboolean OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
        if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_SECONDARY) return FALSE;
        static_cast<GtkDisplay*>(data)->PopUpMenu(reinterpret_cast<GdkEvent*>(event));
        return TRUE;
    }

    void PopUpMenu(GdkEvent* event) {
        if (event->type == GDK_BUTTON_PRESS) {
            gtk_menu_popup_at_pointer(GTK_MENU(menu_), event);
            return;
        }
        gtk_menu_popup_at_widget(GTK_MENU(menu_), window_, GDK_GRAVITY_NORTH_WEST,
                                 GDK_GRAVITY_NORTH_WEST, event);
        gtk_menu_shell_select_first(GTK_MENU_SHELL(menu_), TRUE);
    }

    static void OnMenuItem(GtkMenuItem* item, gpointer data) {
        unsigned command = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "torvane-command"));
        static_cast<GtkDisplay*>(data)->setup_.onSysCommand(command);
    }

    static void OnBoxResponse(GtkDialog* box, gint, gpointer) {
        auto* onClosed =
            static_cast<std::function<void()>*>(g_object_get_data(G_OBJECT(box), "torvane-closed"));
        (*onClosed)();
        gtk_widget_destroy(GTK_WIDGET(box));
    }

    static void OnAboutResponse(GtkDialog* box, gint, gpointer data) {
        gtk_widget_destroy(GTK_WIDGET(box));
        static_cast<GtkDisplay*>(data)->about_ = nullptr;
    }

    // \context gtk thread
    static gboolean DecodeNewest(gpointer data) {
        auto* self = static_cast<GtkDisplay*>(data);
        std::string text;
        {
            std::lock_guard<std::mutex> lock(self->frameMutex_);
            text.swap(self->newest_);
            self->decodePending_ = false;
        }
        if (!self->visible_ || text.empty()) return G_SOURCE_REMOVE;
        gsize size = 0;
        guchar* jpeg = g_base64_decode(text.c_str(), &size);
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("jpeg", nullptr);
        GdkPixbuf* picture = nullptr;
        if (loader != nullptr && gdk_pixbuf_loader_write(loader, jpeg, size, nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            picture = gdk_pixbuf_loader_get_pixbuf(loader);
            if (picture != nullptr) g_object_ref(picture);
        } else if (loader != nullptr) {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        if (loader != nullptr) g_object_unref(loader);
        g_free(jpeg);
        if (picture == nullptr) return G_SOURCE_REMOVE;
        {
            std::lock_guard<std::mutex> lock(self->frameMutex_);
            if (self->picture_ != nullptr) g_object_unref(self->picture_);
            self->picture_ = picture;
        }
        gtk_widget_queue_draw(self->video_);
        return G_SOURCE_REMOVE;
    }

    // Black, with the newest picture scaled to fit and centred.
    static gboolean OnDrawVideo(GtkWidget* widget, cairo_t* cr, gpointer data) {
        auto* self = static_cast<GtkDisplay*>(data);
        double width = gtk_widget_get_allocated_width(widget);
        double height = gtk_widget_get_allocated_height(widget);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        std::lock_guard<std::mutex> lock(self->frameMutex_);
        if (self->picture_ == nullptr) return TRUE;
        double pw = gdk_pixbuf_get_width(self->picture_);
        double ph = gdk_pixbuf_get_height(self->picture_);
        double scale = std::min(width / pw, height / ph);
        cairo_translate(cr, (width - pw * scale) / 2, (height - ph * scale) / 2);
        cairo_scale(cr, scale, scale);
        gdk_cairo_set_source_pixbuf(cr, self->picture_, 0, 0);
        cairo_paint(cr);
        return TRUE;
    }

    static gboolean QuitLoop(gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }

    DialogWindowSetup setup_;
    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GtkWidget* window_ = nullptr;
    GtkWidget* video_ = nullptr;
    GtkWidget* menu_ = nullptr;
    GtkWidget* about_ = nullptr;
    GdkPixbuf* icon_ = nullptr;
    std::unique_ptr<StatusIcon> statusIcon_;
    std::map<int, HotKey> hotKeys_;
    std::map<int, std::unique_ptr<PortalShortcut>> portalKeys_;
    std::atomic<bool> visible_{false};
    std::atomic<bool> closed_{false};
    std::mutex frameMutex_;
    std::string newest_;
    bool decodePending_ = false;
    GdkPixbuf* picture_ = nullptr;
};

}  // namespace
}  // namespace platform

extern "C" __attribute__((visibility("default"))) platform::DisplayBackend*
TorvaneOpenDisplayBackend(const platform::DialogWindowSetup* setup) {
    auto backend = std::make_unique<platform::GtkDisplay>(*setup);
    if (!backend->Open()) return nullptr;
    return backend.release();
}
