// The dialog's window: its video area's place, the close box and Escape, the
// window menu (the system menu) and the program's drawn icon.
#include <gdk/gdkkeysyms.h>

#include "desktop/GtkDisplay.h"
#include "desktop/Mnemonic.h"

namespace desktop {

void GtkDisplay::ShowDialogWindow(bool visible) {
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

void GtkDisplay::AppendAboutMenuItem(unsigned commandId, const std::string& text) {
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

void GtkDisplay::CreateWindow() {
    icon_ = DrawIcon(32);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, setup_.caption.c_str());
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
    // The program has no icon file; the drawn one serves for the window.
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

// A camera over a black screen: the program icon.
GdkPixbuf* GtkDisplay::DrawIcon(int size) {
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

gboolean GtkDisplay::OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkDisplay*>(data)->setup_.onClose();
    return TRUE;  // the dialog ends and destroys the window itself
}

gboolean GtkDisplay::OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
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
            if (event->keyval == GDK_KEY_F10 && (event->state & GDK_SHIFT_MASK) == 0) return FALSE;
            self->PopUpMenu(reinterpret_cast<GdkEvent*>(event));
            return TRUE;
        default:
            return FALSE;
    }
}

// The window's menu, as the system menu: the right button, Alt+Space,
// Shift+F10 or the Menu key.
gboolean GtkDisplay::OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
    if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_SECONDARY) return FALSE;
    static_cast<GtkDisplay*>(data)->PopUpMenu(reinterpret_cast<GdkEvent*>(event));
    return TRUE;
}

void GtkDisplay::PopUpMenu(GdkEvent* event) {
    if (event->type == GDK_BUTTON_PRESS) {
        gtk_menu_popup_at_pointer(GTK_MENU(menu_), event);
        return;
    }
    gtk_menu_popup_at_widget(GTK_MENU(menu_), window_, GDK_GRAVITY_NORTH_WEST,
                             GDK_GRAVITY_NORTH_WEST, event);
    gtk_menu_shell_select_first(GTK_MENU_SHELL(menu_), TRUE);
}

void GtkDisplay::OnMenuItem(GtkMenuItem* item, gpointer data) {
    unsigned command = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "torvane-command"));
    static_cast<GtkDisplay*>(data)->setup_.onSysCommand(command);
}

}  // namespace desktop
