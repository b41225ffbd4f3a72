// The main dialog: hidden for the life of the process, target of every
// private message from the server thread, which it hands to the command
// handlers (handlers/CommandHandlers.h).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "app/Config.h"
#include "commands/Request.h"
#include "handlers/CommandHandlers.h"
#include "platform/MessageQueue.h"
#include "platform/ToggleChannel.h"
#include "platform/Types.h"
#include "server/ServerOptions.h"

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

    // Queues a task to run on the dialog's thread in turn with the requests
    // (the part of a card request that uses the camera); false once the
    // window is gone, and the task is then dropped. \context any thread
    bool PostTask(std::function<void()> task);

    // Stops the server and waits for its thread. \context GUI thread
    void StopServerThread();

    // True when the dialog ended because its server could not run.
    bool ServerFailed() const { return m_bServerFailed; }

    // Window messages.
    BOOL OnInitDialog();
    void OnSysCommand(UINT nID, LPARAM lParam);
    void OnDestroy();
    void OnHotKey(UINT nHotKeyId);
    void OnShowWindow(BOOL bShow, UINT nStatus);

  private:
    // What the queue carries besides the window message: a page's request,
    // or a task.
    struct Payload {
        commands::Request request;
        std::function<void()> task;
    };
    using Message = platform::Message<Payload>;
    struct MessageMapEntry;
    static const MessageMapEntry kMessageMap[];

    void Dispatch(const Message& message);
    void EndDialog(int result);
    void DestroyWindow();
    void ShowWindow(bool visible);
    void CreateDialogWindow();
    void StartServer(ServerOptions options);
    void LoadReaderLibrary(const std::string& programDir);
    static void ReportWrongArchitecture(const LibraryLoad& load);

    void* m_hIcon = nullptr;
    bool m_bVisible = false;
    // Every page request goes to them.
    CommandHandlers m_handlers;

    // `torvane --toggle` from a second process: WM_HOTKEY, as the key.
    platform::ToggleListener m_toggle;

    platform::MessageQueue<Payload> m_queue;
    bool m_bEnded = false;
    std::atomic<bool> m_bServerFailed{false};
    int m_nModalResult = 0;
    std::unique_ptr<CommandServer> m_pServer;
};
