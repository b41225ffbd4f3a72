// What torvane-gtk.so gives the display dispatcher (platform/Display.cpp):
// one object behind the functions of platform/Display.h. The program and the
// shared object are built together, so a C++ interface crosses the boundary.
#pragma once

#include "platform/Display.h"

namespace platform {

class DisplayBackend {
  public:
    virtual ~DisplayBackend() = default;
    virtual void* VideoHostWindow() = 0;
    virtual void ShowDialogWindow(bool visible) = 0;
    virtual void AppendAboutMenuItem(unsigned commandId, const std::string& text) = 0;
    virtual void SetCameraStreaming(bool streaming) = 0;
    virtual bool RegisterHotKey(int id, const HotKey& key, std::function<void()> onPressed) = 0;
    virtual void UnregisterHotKey(int id) = 0;
    virtual void ShowMessageBox(const std::string& text, const std::string& caption) = 0;
    virtual void ShowAboutBox(const AboutBoxTexts& texts) = 0;
    virtual void ShowVideoFrame(const char* base64Jpeg, std::size_t length) = 0;
    // Destroys the window and joins the window system's thread; the object
    // stays valid (frames that still arrive are dropped).
    virtual void Close() = 0;
};

// The shared object's one export: the window system opened and the dialog's
// window created (hidden), or null when the display cannot be opened.
using OpenDisplayBackendFunc = DisplayBackend* (*)(const DialogWindowSetup* setup);
constexpr char kOpenDisplayBackendSymbol[] = "TorvaneOpenDisplayBackend";
constexpr char kDisplayBackendFile[] = "torvane-gtk.so";

}  // namespace platform
