// The dialog's window on a desktop: GTK 3, built into torvane-gtk.so and
// loaded by platform/Display.cpp only when a display is present. One object,
// its parts in files by concern: the gtk thread and its marshalling
// (GtkDisplay.cpp), the window and its menu (Window.cpp), global hot keys
// (HotKeys.cpp), the live video area (VideoView.cpp), the message and About
// boxes (Dialogs.cpp) and the status icon's setup (TrayIcon.cpp).
//
// GTK is not thread-safe: every GTK call runs on the window system's own
// thread ("gtk"), which runs GTK's main loop. Calls from the dialog's GUI
// thread are marshalled there with g_main_context_invoke and waited for; the
// camera stream thread only stores its newest frame and schedules one
// g_idle_add. Callbacks into the dialog (close, menu, hot key, status icon)
// run on the gtk thread and only post messages.
#pragma once

#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/PortalShortcut.h"
#include "desktop/StatusIcon.h"
#include "platform/DisplayBackend.h"

namespace desktop {

class GtkDisplay final : public platform::DisplayBackend {
  public:
    explicit GtkDisplay(const platform::DialogWindowSetup& setup) : setup_(setup) {}

    // Starts the gtk thread; false when the display cannot be opened.
    bool Open();
    void Close() override;

    void* VideoHostWindow() override { return video_; }
    void ShowDialogWindow(bool visible) override;
    void AppendAboutMenuItem(unsigned commandId, const std::string& text) override;
    void SetCameraStreaming(bool streaming) override;
    bool RegisterHotKey(int id, const platform::HotKey& key,
                        std::function<void()> onPressed) override;
    void UnregisterHotKey(int id) override;
    void ShowMessageBox(const std::string& text, const std::string& caption) override;
    void ShowAboutBox(const platform::AboutBoxTexts& texts) override;
    void ShowVideoFrame(const char* base64Jpeg, std::size_t length) override;

  private:
    // A hot key grabbed on X11: the key's code and the modifier state
    // that goes with it.
    struct KeyGrab {
        KeyCode keycode;
        unsigned state;
        std::function<void()> onPressed;
    };

    // GtkDisplay.cpp
    void RunOnGtk(std::function<void()> work);
    void DestroyWidgets();
    static gboolean QuitLoop(gpointer loop);

    // Window.cpp
    void CreateWindow();
    static GdkPixbuf* DrawIcon(int size);
    void PopUpMenu(GdkEvent* event);
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data);
    static gboolean OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer data);
    static gboolean OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer data);
    static void OnMenuItem(GtkMenuItem* item, gpointer data);

    // TrayIcon.cpp
    void CreateStatusIcon();
    static StatusIconPixmap PixmapOf(int size);

    // HotKeys.cpp
    bool GrabKey(int id, const platform::HotKey& key, std::function<void()> onPressed);
    void UngrabOne(const KeyGrab& grab);
    bool BindPortalShortcut(int id, const platform::HotKey& key, std::function<void()> onPressed);
    void UngrabKey(int id);
    static GdkFilterReturn FilterKeys(GdkXEvent* xevent, GdkEvent*, gpointer data);

    // Dialogs.cpp
    static void OnBoxResponse(GtkDialog* box, gint, gpointer);
    static void OnAboutResponse(GtkDialog* box, gint, gpointer data);

    // VideoView.cpp
    static gboolean DecodeNewest(gpointer data);
    static gboolean OnDrawVideo(GtkWidget* widget, cairo_t* cr, gpointer data);

    platform::DialogWindowSetup setup_;
    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GtkWidget* window_ = nullptr;
    GtkWidget* video_ = nullptr;
    GtkWidget* menu_ = nullptr;
    GtkWidget* about_ = nullptr;
    GdkPixbuf* icon_ = nullptr;
    std::unique_ptr<StatusIcon> statusIcon_;
    std::map<int, KeyGrab> keyGrabs_;
    std::map<int, std::unique_ptr<PortalShortcut>> portalKeys_;
    std::atomic<bool> visible_{false};
    std::atomic<bool> closed_{false};
    std::mutex frameMutex_;
    std::string newest_;
    bool decodePending_ = false;
    GdkPixbuf* picture_ = nullptr;
};

}  // namespace desktop
