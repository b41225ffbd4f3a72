// The one WebSocket server of the process, the CommandServer, and its thread.
// It reaches the application only through the ServerLink it is given: the
// server thread posts requests to the request loop and never touches a device.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "commands/Request.h"
#include "server/Listeners.h"
#include "server/ServerOptions.h"
#include "server/ServerTypes.h"

namespace server {

// What the server needs of the application.
struct ServerLink {
    // Queues a request for the request loop; false once its window is gone
    // or while requests fill its queue. \context server thread
    std::function<bool(commands::Request request)> postRequest;
    // The same for requests that must get through even when requests fill
    // the request loop's queue (the StopPreview of a closed connection).
    // \context server thread
    std::function<bool(commands::Request request)> postAlways;
    // The handlers' current camera, which a closing connection stops.
    // \context server thread
    std::function<int()> currentCamera;
    // The server cannot listen, or its event loop failed: `why` says what
    // happened. The program must not go on without its server.
    // \context server thread
    std::function<void(const std::string& why)> serverFailed;
};

// At most this many connections are open at a time.
constexpr std::size_t kMaxConnections = 64;

class CommandServer {
  public:
    CommandServer(ServerOptions options, ServerLink link);
    // Stops the server and waits for its thread.
    ~CommandServer();
    CommandServer(const CommandServer&) = delete;
    CommandServer& operator=(const CommandServer&) = delete;

    // Starts the server thread. \context GUI thread
    void Start();

    // Makes the event loop end soon (also before it has started running) and
    // waits for the thread, which clears the active client and destroys the
    // endpoint on its way out. \context GUI thread
    void Stop();

  private:
    // Builds the endpoint, listens and runs its event loop until it is
    // stopped or fails. \context server thread
    void ServerThreadProc();
    void on_message(CommandServerType* server, ConnectionHandle hdl, MessagePtr msg);
    void on_close(CommandServerType* server, ConnectionHandle hdl);
    bool ValidateHandshake(CommandServerType* server, ConnectionHandle hdl) const;
    void on_open(CommandServerType* server, ConnectionHandle hdl);
    bool on_ping(CommandServerType* server, ConnectionHandle hdl, std::string payload);
    void ReturnMemorySoon(CommandServerType* server);
    bool RefusedLoad(CommandServerType::connection_type& con) const;
    void ServeHttp(CommandServerType* server, ConnectionHandle hdl) const;
    void AcceptPeer(CommandServerType* server, ConnectionHandle hdl) const;
    void Listen(Listeners& listeners, std::string& failure);
    std::string HandshakeRefusal(const std::string& origin, const std::string& host) const;
    bool RegisterRunning(CommandServerType* server);
    void RetireServer();

    const ServerOptions options_;
    const ServerLink link_;
    std::thread thread_;
    // The running endpoint, so that another thread can stop it.
    std::mutex runningLock_;
    CommandServerType* running_ = nullptr;
    bool stopRequested_ = false;
    // Open connections. \context server thread
    std::size_t openConnections_ = 0;
    // While the server runs: its listening sockets, the loopback addresses
    // they hold and the origins trusted with them. \context server thread
    Listeners* listeners_ = nullptr;
    HeldLoopback held_;
    OriginPolicy origins_;
    // A return of freed memory to the system is due. \context server thread
    bool trimPending_ = false;
};

}  // namespace server
