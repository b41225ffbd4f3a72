#include "Library.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "Trace.h"
#include "sources/v4l2/Discovery.h"
#include "system/DeviceCalls.h"
#include "system/Hotplug.h"
#include "torvane/common/Cp936.h"

namespace lumarrow {
namespace {

Library* library = nullptr;  // made once, left to the end of the process on purpose
std::once_flag made;
// udev added or removed a video node since the last look.
std::atomic<bool> videoNodesChanged{false};

// Adds the capture nodes not listed yet, in node order. `udevDone`: udev
// announced the change that led here.
void AddRealCameras(Library& lib, bool udevDone = false) {
    const auto known = [&lib](const std::string& identity) {
        for (const auto& camera : lib.cameras)
            if (camera->config().identity == identity) return true;
        return false;
    };
    for (const FoundCamera& found :
         DiscoverCameras(RootsFromEnvironment(), TheDeviceCalls(), known, udevDone)) {
        CameraConfig config;
        config.name = common::Utf8ToCp936(found.name);
        config.vid = found.vid;
        config.pid = found.pid;
        config.fps = 0;
        config.source = "v4l2";
        config.node = found.node;
        config.identity = found.identity;
        lib.cameras.push_back(std::make_unique<Camera>(config, lib.devices));
    }
}

void StopAllStreams() {
    for (auto& camera : library->cameras) camera->Close();
}

}  // namespace

Library& TheLibrary() {
    std::call_once(made, [] {
        auto* fresh = new Library;
        fresh->devices = LoadDevicesConfig();
        OpenTrace(fresh->devices.traceFile);
        const RealCameraSettings& real = fresh->devices.real;
        if (real.enabled) {
            // Listening before the first look, so that no camera falls between.
            TheHotplugListener().Subscribe("video4linux", [](const DeviceEvent& event) {
                if (event.action == "add" || event.action == "remove" || event.action == "lost")
                    videoNodesChanged = true;
            });
            AddRealCameras(*fresh);
        }
        const bool showVirtual =
            real.virtualCameras == RealCameraSettings::Virtual::kOn ||
            (real.virtualCameras == RealCameraSettings::Virtual::kAuto && fresh->cameras.empty());
        if (showVirtual)
            for (const CameraConfig& config : fresh->devices.cameras)
                fresh->cameras.push_back(std::make_unique<Camera>(config, fresh->devices));
        fresh->cardReader = std::make_unique<IdCardReader>(fresh->devices);
        library = fresh;
    });
    return *library;
}

void AddNewRealCameras() {
    Library& lib = TheLibrary();
    if (!lib.devices.real.enabled) return;
    // With udev's messages, a look only when a video node came or went (and
    // udev has finished with it); without udevd, a look every time.
    // The system's udev describes the system's /sys only, not a tree a test
    // put in its place (a fake kernel's own udev describes its tree).
    HotplugListener& hotplug = TheHotplugListener();
    hotplug.Dispatch();
    const bool udevSpeaksForRoots = &TheDeviceCalls() != &SystemDeviceCalls() ||
                                    RootsFromEnvironment().sysfs == SystemRoots().sysfs;
    const bool fromUdev = hotplug.Listening() && udevSpeaksForRoots;
    if (fromUdev && !videoNodesChanged.exchange(false)) return;
    AddRealCameras(lib, fromUdev);
}

Camera* FindCamera(int index) {
    Library& lib = TheLibrary();
    if (index < 0 || static_cast<std::size_t>(index) >= lib.cameras.size()) return nullptr;
    return lib.cameras[static_cast<std::size_t>(index)].get();
}

void StopStreamsAtExit() {
    // Registered on the first open, so it runs before the destructors of the
    // program's objects that existed by then (exit handlers and static
    // destructors run in the reverse order of their registration).
    static const bool registered = std::atexit(StopAllStreams) == 0;
    (void)registered;
}

}  // namespace lumarrow
