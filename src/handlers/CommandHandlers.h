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
#include "platform/Types.h"
#include "torvane/devices/Lumarrow.h"

struct HolderCard;

class CommandHandlers {
  public:
    struct Settings {
        // Folders that the files pages name must lie in; empty: anywhere.
        std::vector<std::string> allowedFolders;
        // How large the images pages name may be.
        ImageLimits imageLimits;
        // The camera list numbers each name ("1.name"), as the service did on
        // Windows XP.
        bool numberCameraNames = false;
        // Where a camera's live frames go once its preview starts.
        KqVideoCallback videoFrames = nullptr;
        // Queues a task for the dialog's thread, behind the requests that
        // wait there; false once the dialog is going. \context any thread
        std::function<bool(std::function<void()>)> runOnDialogThread;
    };

    CommandHandlers() = default;
    CommandHandlers(const CommandHandlers&) = delete;
    CommandHandlers& operator=(const CommandHandlers&) = delete;

    // Takes the settings read from conf.ini. \context GUI thread, before the
    // first request
    void Configure(Settings settings) { m_settings = std::move(settings); }

    // Calls the handler of the request's command; false when its message
    // names no command. \context GUI thread
    bool Handle(const commands::Request& request);

    // The libraries the handlers call. \context GUI thread
    DeviceLibraries& Libraries() { return m_libraries; }

    // Ends the card reads: those waiting are dropped, one waiting on the
    // reader is abandoned. \context GUI thread, as the dialog goes
    void StopCardReads() { m_cardThread.Stop(); }

    // The camera of the last StartPreview. \context any thread
    int CurrentCamera() const { return m_nCurCamera.load(); }

    // One handler per command. \context GUI thread
#define TORVANE_COMMAND(keyword, fields, message, number, handler, reply, ...) \
    LRESULT handler(const commands::Request& request);
#define TORVANE_COMMAND_ALIAS(keyword, fields, message, ...)
#include "commands/Commands.def"
#undef TORVANE_COMMAND
#undef TORVANE_COMMAND_ALIAS

  private:
    struct Entry;
    static const Entry kTable[];

    LRESULT CallReader(const commands::Request& request, DcReaderFunc function, const char* tag);
    // Tells a page that asked for notices the camera's settings now.
    void TellSettings(int index) const;
    // CompareFace's part after the card read: captures, comparison, reply.
    void CompareWithCamera(const commands::Request& request, const HolderCard& holder);

    Settings m_settings;
    DeviceLibraries m_libraries;
    // Cameras opened by OnStartPreview and not closed since.
    std::set<int> m_streamingCameras;
    // What each camera was set to through this program.
    CameraSettingsBook m_cameraSettings;
    // Written by OnStartPreview on the GUI thread, read by the server's
    // on_close on the server thread.
    std::atomic<int> m_nCurCamera{0};
    // ReadIDCard and CompareFace's card read, off the dialog's thread; last,
    // so that it stops before the rest goes.
    CardThread m_cardThread;
};
