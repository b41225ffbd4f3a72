// The display dispatcher: the GTK window from torvane-gtk.so when a display is
// present, else the window system without a display.
#include "platform/Display.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/DisplayBackend.h"
#include "platform/Paths.h"
#include "torvane/common/Log.h"

namespace platform {

namespace {

const common::LogTopic kLog("platform");

// Set once on the GUI thread before anything else may read it (the server and
// the camera streams start later); never unset, never freed: a camera thread
// may still hand a frame while the program ends.
std::atomic<DisplayBackend*> g_backend{nullptr};
std::atomic<bool> g_videoWanted{false};

bool DisplayNamed() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

DisplayBackend* Backend() { return g_backend.load(std::memory_order_acquire); }

}  // namespace

void OpenDialogWindow(const DialogWindowSetup& setup) {
    if (Backend() != nullptr || !DisplayNamed()) return;
    std::string path = ProgramDirectory() + "/" + kDisplayBackendFile;
    // Stays loaded for the life of the process: GTK cannot be unloaded.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        common::Log(kLog) << "torvane: no window: " << dlerror();
        return;
    }
    auto open = reinterpret_cast<OpenDisplayBackendFunc>(dlsym(module, kOpenDisplayBackendSymbol));
    DisplayBackend* backend = open != nullptr ? open(&setup) : nullptr;
    if (backend == nullptr) {
        common::Log(kLog) << "torvane: no window: the display cannot be opened";
        return;
    }
    g_backend.store(backend, std::memory_order_release);
}

void CloseDialogWindow() {
    g_videoWanted = false;
    if (DisplayBackend* backend = Backend()) backend->Close();
}

bool DisplayAvailable() { return Backend() != nullptr; }

void* VideoHostWindow() {
    DisplayBackend* backend = Backend();
    return backend != nullptr ? backend->VideoHostWindow() : nullptr;
}

void ShowDialogWindow(bool visible) {
    DisplayBackend* backend = Backend();
    if (backend == nullptr) return;
    backend->ShowDialogWindow(visible);
    g_videoWanted = visible;
}

void AppendAboutMenuItem(unsigned commandId, const std::string& text) {
    if (DisplayBackend* backend = Backend()) backend->AppendAboutMenuItem(commandId, text);
}

void SetCameraStreaming(bool streaming) {
    if (DisplayBackend* backend = Backend()) backend->SetCameraStreaming(streaming);
}

bool RegisterHotKey(int id, const HotKey& key, std::function<void()> onPressed) {
    DisplayBackend* backend = Backend();
    return backend != nullptr && backend->RegisterHotKey(id, key, std::move(onPressed));
}

void UnregisterHotKey(int id) {
    if (DisplayBackend* backend = Backend()) backend->UnregisterHotKey(id);
}

void ShowMessageBox(const std::string& text, const std::string& caption) {
    if (DisplayBackend* backend = Backend()) {
        backend->ShowMessageBox(text, caption);
        return;
    }
    common::Log(kLog) << caption << ": " << text;
}

void ShowAboutBox(const AboutBoxTexts& texts) {
    if (DisplayBackend* backend = Backend()) {
        backend->ShowAboutBox(texts);
        return;
    }
    std::string text;
    for (const std::string& line : texts.lines) text += (text.empty() ? "" : "\n") + line;
    ShowMessageBox(text, texts.caption);
}

bool VideoFrameWanted() { return g_videoWanted.load(std::memory_order_relaxed); }

void ShowVideoFrame(const char* base64Jpeg, std::size_t length) {
    if (DisplayBackend* backend = Backend()) backend->ShowVideoFrame(base64Jpeg, length);
}

}  // namespace platform
