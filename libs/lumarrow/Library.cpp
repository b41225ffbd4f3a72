#include "Library.h"

#include <cstdlib>
#include <mutex>

#include "Trace.h"

namespace lumarrow {
namespace {

Library* library = nullptr;  // made once, left to the end of the process on purpose
std::once_flag made;

void StopAllStreams() {
    for (auto& camera : library->cameras) camera->Close();
}

}  // namespace

Library& TheLibrary() {
    std::call_once(made, [] {
        auto* fresh = new Library;
        fresh->devices = LoadDevicesConfig();
        OpenTrace(fresh->devices.traceFile);
        for (const CameraConfig& config : fresh->devices.cameras)
            fresh->cameras.push_back(std::make_unique<Camera>(config, fresh->devices));
        fresh->cardReader = std::make_unique<IdCardReader>(fresh->devices);
        library = fresh;
    });
    return *library;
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
