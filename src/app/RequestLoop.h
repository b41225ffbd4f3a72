// The request loop: on the GUI thread for the life of the process, it takes
// the pages' requests, the window's events and queued tasks one at a time
// and hands each request to its command handler (handlers/CommandHandlers.h).
// It owns the hidden window, the handlers and the server that feeds it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "commands/Request.h"
#include "handlers/CommandHandlers.h"
#include "platform/MessageQueue.h"
#include "platform/ToggleChannel.h"
#include "server/ServerOptions.h"

namespace server {
class CommandServer;
}

namespace app {

// What the window, the hot key, the status icon and the signal watcher ask
// of the loop.
enum class WindowEvent {
    Close,          // close box, Escape, Quit, a termination signal, a failed server
    ShowAbout,      // the About item of the window's or the status icon's menu
    ToggleVisible,  // the hot key or `torvane --toggle`
    Show,           // the status icon's Show
};

// Work for the GUI thread in turn with the requests (the part of a card
// request that uses the camera).
using Task = std::function<void()>;

// One item of the loop's queue.
using LoopItem = std::variant<WindowEvent, commands::Request, Task>;

class RequestLoop {
  public:
    RequestLoop();
    ~RequestLoop();
    RequestLoop(const RequestLoop&) = delete;
    RequestLoop& operator=(const RequestLoop&) = delete;

    // Opens the window, starts the server and handles what arrives until
    // the window closes, then closes it. \context GUI thread
    void Run();

    // Queues a window event; false once the window is gone, or while
    // requests fill the queue (Close always gets through). \context any thread
    bool PostEvent(WindowEvent event);

    // Queues a page's request; false once the window is gone or while
    // requests fill the queue (the request is then dropped). `always` lets it
    // through a full queue. \context any thread
    bool PostRequest(commands::Request request, bool always = false);

    // Queues a task; false once the window is gone, and the task is then
    // dropped. \context any thread
    bool PostTask(Task task);

    // Stops the server and waits for its thread. \context GUI thread
    void StopServerThread();

    // True when the loop ended because its server could not run.
    bool ServerFailed() const { return serverFailed_; }

  private:
    struct Visitor;

    void Start();
    void OnWindowEvent(WindowEvent event);
    void OnToggleVisible();
    void OnShow();
    void Close();
    void CreateWindow();
    void StartServer(server::ServerOptions options);
    void LoadReaderLibrary(const std::string& programDir);
    static void ReportWrongArchitecture(const handlers::LibraryLoad& load);
    void LogDropped(const LoopItem& item);

    bool visible_ = false;
    // Every page request goes to them.
    handlers::CommandHandlers handlers_;

    // `torvane --toggle` from a second process: as the hot key.
    platform::ToggleListener toggle_;

    platform::MessageQueue<LoopItem> queue_;
    bool ended_ = false;
    std::atomic<bool> serverFailed_{false};
    std::unique_ptr<server::CommandServer> server_;
};

}  // namespace app
