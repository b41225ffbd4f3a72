// The gtk thread: GTK's main loop, calls marshalled onto it, and the shared
// object's one export.
#include "desktop/GtkDisplay.h"

#include <condition_variable>
#include <future>

#include "desktop/SessionBus.h"

namespace desktop {

// Starts the gtk thread; false when the display cannot be opened.
bool GtkDisplay::Open() {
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

void GtkDisplay::Close() {
    if (closed_.exchange(true)) return;
    visible_ = false;
    g_main_context_invoke(context_, QuitLoop, loop_);
    thread_.join();
}

// Runs `work` on the gtk thread and waits for it. \context any thread
void GtkDisplay::RunOnGtk(std::function<void()> work) {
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

void GtkDisplay::DestroyWidgets() {
    statusIcon_.reset();
    for (auto& entry : keyGrabs_) UngrabOne(entry.second);
    keyGrabs_.clear();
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

gboolean GtkDisplay::QuitLoop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

}  // namespace desktop

extern "C" __attribute__((visibility("default"))) platform::DisplayBackend*
TorvaneOpenDisplayBackend(const platform::DialogWindowSetup* setup) {
    auto backend = std::make_unique<desktop::GtkDisplay>(*setup);
    if (!backend->Open()) return nullptr;
    return backend.release();
}
