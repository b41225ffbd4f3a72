// The main dialog: hidden for the life of the process, target of every
// private message from the server thread and owner of the command handlers.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/Config.h"
#include "commands/Request.h"
#include "platform/DynamicLibrary.h"
#include "platform/MessageQueue.h"
#include "platform/ToggleChannel.h"
#include "platform/Types.h"
#include "server/ServerOptions.h"
#include "torvane/devices/DcReader.h"
#include "torvane/devices/FaceRecognition.h"

class CommandServer;

class CTorvaneDlg {
  public:
    CTorvaneDlg();
    ~CTorvaneDlg();
    CTorvaneDlg(const CTorvaneDlg&) = delete;
    CTorvaneDlg& operator=(const CTorvaneDlg&) = delete;

    // Initialises the dialog, runs its message loop until the dialog ends,
    // then destroys its window. \context GUI thread
    int DoModal();

    // Queues a window message for the dialog; false once its window is gone,
    // or while requests fill its queue (WM_CLOSE always gets through).
    // \context any thread
    bool PostMessage(UINT message, WPARAM wParam, LPARAM lParam);

    // Queues a page's request; false once the window is gone or while
    // requests fill the queue (the request is then dropped). `always` lets it
    // through a full queue. \context any thread
    bool PostRequest(commands::Request request, bool always = false);

    // Stops the server and waits for its thread. \context GUI thread
    void StopServerThread();

    // True when the dialog ended because its server could not run.
    bool ServerFailed() const { return m_bServerFailed; }

    // The current camera: written by OnStartPreview on the GUI thread, read by
    // the server's on_close on the server thread through its ServerLink.
    std::atomic<int> m_nCurCamera{0};

    // Command handlers, one per row of commands/Commands.def, one file per
    // group under src/handlers. \context GUI thread
#define TORVANE_COMMAND(keyword, fields, message, number, handler) \
    LRESULT handler(const commands::Request& request);
#define TORVANE_COMMAND_ALIAS(keyword, fields, message)
#include "commands/Commands.def"
#undef TORVANE_COMMAND
#undef TORVANE_COMMAND_ALIAS

    // Window messages.
    BOOL OnInitDialog();
    void OnSysCommand(UINT nID, LPARAM lParam);
    void OnDestroy();
    void OnHotKey(UINT nHotKeyId);
    void OnShowWindow(BOOL bShow, UINT nStatus);

  private:
    using Message = platform::Message<commands::Request>;
    struct MessageMapEntry;
    static const MessageMapEntry kMessageMap[];
    struct CommandMapEntry;
    static const CommandMapEntry kCommandMap[];

    void Dispatch(const Message& message);
    void EndDialog(int result);
    void DestroyWindow();
    void ShowWindow(bool visible);
    void CreateDialogWindow();
    void StartServer(ServerOptions options);
    void LoadReaderLibrary(const std::string& programDir);
    void LoadFaceLibrary();
    LRESULT CallReader(DcReaderFunc function, const char* tag);

    void* m_hIcon = nullptr;
    bool m_bVisible = false;
    // Cameras opened by OnStartPreview and not closed since.
    std::set<int> m_streamingCameras;
    // The camera list numbers each name ("1.name"), as the service did on
    // Windows XP; chosen by $TORVANE_OS_MAJOR=5 (platform/OsVersion.h).
    bool m_numberCameraNames = false;
    platform::ModuleHandle m_hReaderDll = nullptr;
    DcReaderFunc m_pfnReadSIEF05 = nullptr;
    DcReaderFunc m_pfnReadSIEF06 = nullptr;
    DcReaderFunc m_pfnVerifyPin = nullptr;
    DcReaderFunc m_pfnChangePIN = nullptr;

    // Folders that the files pages name must lie in; empty: anywhere.
    std::vector<std::string> m_allowedFolders;
    // How large the images pages name may be.
    ImageLimits m_imageLimits;

    // `torvane --toggle` from a second process: WM_HOTKEY, as the key.
    platform::ToggleListener m_toggle;

    platform::MessageQueue<commands::Request> m_queue;
    bool m_bEnded = false;
    std::atomic<bool> m_bServerFailed{false};
    int m_nModalResult = 0;
    std::unique_ptr<CommandServer> m_pServer;
};

extern platform::ModuleHandle g_hFaceDll;
extern DYPFaceInitFunc g_pfnDYPFaceInit;
extern DYPFaceCompareFunc g_pfnDYPFaceCompare;
extern DYPFaceUInitFunc g_pfnDYPFaceUInit;
