// The command handlers: one per row of commands/Commands.def, one file per
// group in this folder. They own what the commands keep between requests:
// the device libraries loaded at run time, the cameras streaming, the
// current camera, and the rules for the files pages name.
#pragma once

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "commands/Request.h"
#include "handlers/CameraSettingsBook.h"
#include "handlers/CardThread.h"
#include "handlers/DeviceLibraries.h"
#include "handlers/FileAccess.h"
#include "torvane/devices/Lumarrow.h"

namespace handlers {

struct HolderCard;

class CommandHandlers {
  public:
    struct Settings {
        // Folders that the files pages name must lie in; empty: anywhere.
        std::vector<std::string> allowedFolders;
        // How large the images pages name may be.
        ImageLimits imageLimits;
        // Old camera names: the list numbers each name after it ("USB
        // Camera1"), as the service did on Windows XP.
        bool oldCameraNames = false;
        // Where a camera's live frames go once its preview starts.
        KqVideoCallback videoFrames = nullptr;
        // Queues a task for the GUI thread, behind the requests that
        // wait there; false once the request loop is ending. \context any thread
        std::function<bool(std::function<void()>)> runOnDialogThread;
    };

    CommandHandlers() = default;
    CommandHandlers(const CommandHandlers&) = delete;
    CommandHandlers& operator=(const CommandHandlers&) = delete;

    // Takes the settings read from conf.ini. \context GUI thread, before the
    // first request
    void Configure(Settings settings) { settings_ = std::move(settings); }

    // Calls the handler of the request's command. \context GUI thread
    void Handle(const commands::Request& request);

    // The libraries the handlers call. \context GUI thread
    DeviceLibraries& Libraries() { return libraries_; }

    // Ends the card reads: those waiting are dropped, one waiting on the
    // reader is abandoned. \context GUI thread, as the request loop ends
    void StopCardReads() { cardThread_.Stop(); }

    // The camera of the last StartPreview. \context any thread
    int CurrentCamera() const { return currentCamera_.load(); }

    // One handler per command. \context GUI thread
#define TORVANE_COMMAND(keyword, fields, name, handler, reply, ...) \
    void handler(const commands::Request& request);
#define TORVANE_COMMAND_ALIAS(keyword, fields, name, ...)
#include "commands/Commands.def"
#undef TORVANE_COMMAND
#undef TORVANE_COMMAND_ALIAS

  private:
    void CallReader(const commands::Request& request, DcReaderFunc function, const char* tag);
    // Tells a page that asked for notices the camera's settings now.
    void TellSettings(int index) const;
    // CompareFace's part after the card read: captures, comparison, reply.
    void CompareWithCamera(const commands::Request& request, const HolderCard& holder);

    Settings settings_;
    DeviceLibraries libraries_;
    // Cameras opened by OnStartPreview and not closed since.
    std::set<int> streamingCameras_;
    // What each camera was set to through this program.
    CameraSettingsBook cameraSettings_;
    // Written by OnStartPreview on the GUI thread, read by the server's
    // on_close on the server thread.
    std::atomic<int> currentCamera_{0};
    // ReadIDCard and CompareFace's card read, off the GUI thread; last,
    // so that it stops before the rest goes.
    CardThread cardThread_;
};

}  // namespace handlers
