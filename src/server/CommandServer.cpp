#include "server/CommandServer.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <shared_mutex>
#include <sstream>

#include "commands/Commands.h"
#include "platform/Paths.h"
#include "platform/PeerOwner.h"
#include "platform/Spawn.h"
#include "server/AccessRules.h"
#include "server/ActiveClient.h"
#include "server/CameraWatch.h"
#include "server/Dispatcher.h"
#include "server/Outbound.h"
#include "server/PageNotices.h"
#include "server/ServiceStatus.h"
#include "server/WebFiles.h"
#include "torvane/common/Log.h"
#include "torvane/common/LogText.h"

namespace server {

namespace {

const common::LogTopic kLog("server");

// The listening socket and every connection stay out of programs the
// service starts (the photo decoder's helper, a browser).
void SetCloseOnExec(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The outside program CreatePDF starts besides making the PDF itself, as the
// Windows service did: the installation's own tool for the finished PDF (to
// file, print or send it), found beside the program or on $PATH, given
// `"<image list>"|"<PDF path>"` as its one argument. None is shipped; without
// one nothing is started.
constexpr char kPdfProgram[] = "TestPDF.exe";
// Shown by ps and top; the video benchmark finds the thread by it.
constexpr char kServerThreadName[] = "ws-server";

// What a request does, on the endpoint that delivered it.
class EndpointActions : public RequestActions {
  public:
    EndpointActions(const ServerLink& link, CommandServerType* server, ConnectionHandle hdl,
                    Opcode opcode, std::string origin, const ServerOptions& options,
                    const HeldLoopback& held, Listeners& listeners)
        : link_(link),
          server_(server),
          hdl_(std::move(hdl)),
          opcode_(opcode),
          origin_(std::move(origin)),
          options_(options),
          held_(held),
          listeners_(listeners) {}

    bool UploadAllowed(const std::string& url) override {
        if (server::UploadAllowed(url, origin_, options_.uploadHosts, held_)) return true;
        common::Log(kLog) << "refused Cap2HttpServer \"" << url << "\": destination not allowed";
        return false;
    }

    // The request carries its sender, whose reply it is, and the opcode the
    // sender is answered in now (its InitCamLib's while it is the active
    // client, else the request's own).
    bool PostRequest(commands::Request request) override {
        ActiveClientRecord active = CopyActiveClient();
        bool senderActive = active.server == server_ && SameConnection(active.hdl, hdl_);
        request.replyTo.connection = hdl_;
        request.replyTo.opcode = senderActive ? active.opcode : opcode_;
        return link_.postRequest(std::move(request));
    }

    void MakeSenderActive() override {
        NoticeIfTaken(server_, hdl_);
        SetActiveClient(server_, hdl_, opcode_);
    }

    void Acknowledge(const std::string& text) override {
        std::error_code ec = SendText(server_, hdl_, text, opcode_);
        if (ec) {
            std::cout << ("Echo failed because: " + std::string(ec.category().name()) + ":" +
                          std::to_string(ec.value()) + "(" + ec.message() + ")\n")
                      << std::flush;
        }
    }

    void StartPdfProgram(const std::string& parameters) override {
        platform::SpawnProgram(kPdfProgram, parameters, platform::ProgramDirectory());
    }

    // The port stays bound, so that no other program can take it meanwhile.
    void StopListening() override { listeners_.Pause(hdl_); }

  private:
    const ServerLink& link_;
    CommandServerType* server_;
    ConnectionHandle hdl_;
    Opcode opcode_;
    std::string origin_;
    const ServerOptions& options_;
    const HeldLoopback& held_;
    Listeners& listeners_;
};

// Requests longer than this are cut in the log, with their length.
constexpr std::size_t kLoggedRequestLimit = 4096;

// One line per request, whatever the page put in it.
void LogRequest(const void* connection, const std::string& payload) {
    std::ostringstream line;
    line << "on_message called with hdl: " << connection << " and message: ";
    if (payload.size() <= kLoggedRequestLimit) {
        line << common::LogSafe(payload);
    } else {
        line << common::LogSafe(std::string_view(payload).substr(0, kLoggedRequestLimit)) << "... ("
             << payload.size() << " bytes)";
    }
    // One write, so that a line from another thread never lands inside it.
    line << '\n';
    std::cout << line.str() << std::flush;
}

sockaddr_storage ToSockaddr(const boost::asio::ip::tcp::endpoint& endpoint) {
    sockaddr_storage storage{};
    std::memcpy(&storage, endpoint.data(), std::min<std::size_t>(endpoint.size(), sizeof storage));
    return storage;
}

// The owner of a loopback peer's socket, or why it is not this user.
std::string ForeignPeer(const boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec1, ec2;
    auto remote = socket.remote_endpoint(ec1);
    auto local = socket.local_endpoint(ec2);
    if (ec1 || ec2) return "its addresses cannot be read";
    sockaddr_storage peer = ToSockaddr(remote), ours = ToSockaddr(local);
    // Peers from other machines exist only when host= opens the service.
    if (!platform::IsLoopback(peer)) return {};
    std::string why;
    std::optional<uid_t> owner = platform::FindPeerOwner(peer, ours, why);
    if (!owner) return "its owner cannot be found (" + why + ")";
    if (*owner != getuid()) return "it belongs to user " + std::to_string(*owner);
    return {};
}

bool IsLoopbackHost(const std::string& host) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(host, ec);
    return !ec && address.is_loopback();
}

// The access log keeps every channel of the library but the frame channels,
// which would write every video frame and identity card, unless asked for.
void ConfigureLogs(CommandServerType& server, bool logFrames) {
    if (!logFrames) {
        server.clear_access_channels(websocketpp::log::alevel::frame_header |
                                     websocketpp::log::alevel::frame_payload);
    }
}

}  // namespace

CommandServer::CommandServer(ServerOptions options, ServerLink link)
    : options_(std::move(options)), link_(std::move(link)) {}

CommandServer::~CommandServer() { Stop(); }

void CommandServer::Start() { thread_ = std::thread(&CommandServer::ServerThreadProc, this); }

void CommandServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(runningLock_);
        stopRequested_ = true;
        if (running_ != nullptr) running_->stop();
    }
    if (thread_.joinable()) thread_.join();
}

void CommandServer::ServerThreadProc() {
    using namespace std::placeholders;
    pthread_setname_np(pthread_self(), kServerThreadName);
    CommandServerType server;
    std::string failure;
    try {
        ConfigureLogs(server, options_.logFrames);
        TheSendBudget().SetLimit(options_.sendQueueLimit);
        server.init_asio();
        server.set_reuse_addr(true);
        server.set_max_message_size(kMaxRequestSize);
        server.set_close_handler(std::bind(&CommandServer::on_close, this, &server, _1));
        server.set_open_handler(std::bind(&CommandServer::on_open, this, &server, _1));
        server.set_message_handler(std::bind(&CommandServer::on_message, this, &server, _1, _2));
        server.set_ping_handler(std::bind(&CommandServer::on_ping, this, &server, _1, _2));
        server.set_validate_handler(
            std::bind(&CommandServer::ValidateHandshake, this, &server, _1));
        server.set_tcp_post_init_handler(std::bind(&CommandServer::AcceptPeer, this, &server, _1));
        server.set_http_handler(std::bind(&CommandServer::ServeHttp, this, &server, _1));
        server.set_tcp_pre_bind_handler([](auto acceptor) {
            SetCloseOnExec(acceptor->native_handle());
            return websocketpp::lib::error_code();
        });
        if (!IsLoopbackHost(options_.host)) {
            common::Log(kLog) << "warning: host=" << options_.host
                              << " opens the service to other machines";
        }
        Listeners listeners(server);
        Listen(listeners, failure);
        listeners.StartAccepting();
        failure = "the WebSocket server stopped";
        listeners_ = &listeners;
        SetReplyServer(&server);
        if (RegisterRunning(&server)) server.run();
        listeners_ = nullptr;
        failure.clear();
    } catch (const websocketpp::exception& e) {
        std::cout << e.what() << std::endl;
        failure += std::string(": ") + e.what();
    } catch (const std::exception& e) {
        std::cout << "other exception" << std::endl;
        common::Log(kLog) << "other exception: " << e.what();
        failure += std::string(": ") + e.what();
    } catch (...) {
        std::cout << "other exception" << std::endl;
    }
    RetireServer();
    if (!failure.empty() && link_.serverFailed) link_.serverFailed(failure);
}

void CommandServer::on_message(CommandServerType* server, ConnectionHandle hdl, MessagePtr msg) {
    const std::string& payload = msg->get_payload();
    std::error_code ec;
    CommandServerType::connection_ptr con = server->get_con_from_hdl(hdl, ec);
    if (msg->oversized()) return;  // its connection is being closed
    LogRequest(static_cast<const void*>(con.get()), payload);
    EndpointActions actions(link_, server, hdl, msg->get_opcode(),
                            con ? con->get_origin() : std::string(), options_, held_, *listeners_);
    DispatchRequest(payload, actions);
}

void CommandServer::on_close(CommandServerType* server, ConnectionHandle hdl) {
    if (openConnections_ > 0) --openConnections_;
    std::error_code ec;
    if (CommandServerType::connection_ptr con = server->get_con_from_hdl(hdl, ec))
        TheSendBudget().Remove(con);
    ReturnMemorySoon(server);
    if (listeners_ != nullptr) listeners_->ConnectionClosed(hdl);
    NoticeIfClosed(server, hdl);
    ClearActiveClient();
    commands::Request stop(commands::Command::StopPreview);
    stop.index = link_.currentCamera();
    link_.postAlways(std::move(stop));
}

// A request that outgrows kMaxRequestSize closes its connection as soon as
// its reader notices (the newer protocol before its frame is read, the oldest
// draft while its bytes arrive), and nothing else.
void CommandServer::on_open(CommandServerType* server, ConnectionHandle hdl) {
    ++openConnections_;
    std::error_code ec;
    CommandServerType::connection_ptr con = server->get_con_from_hdl(hdl, ec);
    if (!con) return;
    TheSendBudget().Add(con);
    BoundedMessageManager::ptr manager = con->get_message(Opcode::text, 0)->manager();
    if (!manager) return;
    manager->SetOnOversize([server, hdl] {
        boost::asio::post(server->get_io_service(), [server, hdl] {
            std::error_code ignored;
            server->close(hdl, websocketpp::close::status::message_too_big, "message too big",
                          ignored);
        });
    });
}

// Another site's page may not load the web files (and so learn that the
// service runs, and its version) unless its origin is allowed.
bool CommandServer::RefusedLoad(CommandServerType::connection_type& con) const {
    const std::string origin = con.get_request_header("Origin");
    const std::string referer = con.get_request_header("Referer");
    if (!RefusedCrossSiteLoad(con.get_request_header("Sec-Fetch-Site"),
                              con.get_request_header("Sec-Fetch-Mode"), origin, referer, origins_))
        return false;
    std::string from = !origin.empty() ? origin : referer.empty() ? "(none)" : referer;
    common::Log(kLog) << "refused a load of " << con.get_resource()
                      << " by a page of another site (" << from.substr(0, 200)
                      << "): not an allowed origin (to allow it, add it to origins= in conf.ini)";
    return true;
}

// Pongs are counted in the send budget like every message (SendBudget.h);
// the library's own pong is never sent.
bool CommandServer::on_ping(CommandServerType* server, ConnectionHandle hdl, std::string payload) {
    std::error_code ec;
    if (CommandServerType::connection_ptr con = server->get_con_from_hdl(hdl, ec))
        TheSendBudget().AnswerPing(server, con, payload);
    return false;
}

// A closed connection's unsent data is freed once the connection goes, a
// moment after its close; the allocator keeps freed memory for itself unless
// asked to return it, so after the closes of a second it is asked once.
void CommandServer::ReturnMemorySoon(CommandServerType* server) {
    if (trimPending_) return;
    trimPending_ = true;
    auto timer = std::make_shared<boost::asio::steady_timer>(server->get_io_service(),
                                                             std::chrono::seconds(1));
    timer->async_wait([this, timer](const boost::system::error_code& ec) {
        trimPending_ = false;
        if (!ec) malloc_trim(0);
    });
}

// A plain HTTP request (no WebSocket upgrade) gets the status, a file of
// web/ or 404; like a handshake, it must name this machine.
void CommandServer::ServeHttp(CommandServerType* server, ConnectionHandle hdl) const {
    std::error_code ec;
    CommandServerType::connection_ptr con = server->get_con_from_hdl(hdl, ec);
    if (!con) return;
    if (!HostHeaderAllowed(con->get_request_header("Host"), options_.port, options_.host,
                           options_.hostnames)) {
        con->set_status(websocketpp::http::status_code::forbidden);
        return;
    }
    const std::string& method = con->get_request().get_method();
    const std::string origin = con->get_request_header("Origin");
    if (!IsStatusResource(con->get_resource()) && RefusedLoad(*con)) {
        con->set_status(websocketpp::http::status_code::forbidden);
        return;
    }
    WebResponse answer =
        IsStatusResource(con->get_resource())
            ? ServeStatus(method, origin, origins_, HasActiveClient(),
                          CameraConditionName(CurrentCameraCondition()))
            : ServeWebFile(method, con->get_resource(), platform::ProgramDirectory() + "/web",
                           WebContentSecurityPolicy(options_.port, origins_));
    AddCrossOriginHeaders(answer, con->get_resource(), origin, origins_);
    con->set_status(static_cast<websocketpp::http::status_code::value>(answer.status));
    con->replace_header("Content-Type", answer.contentType);
    for (const auto& [name, value] : answer.headers) con->replace_header(name, value);
    con->set_body(answer.body);
}

// Only peers of this user reach the handshake: another user's program on a
// shared machine is cut off before it can say anything.
void CommandServer::AcceptPeer(CommandServerType* server, ConnectionHandle hdl) const {
    std::error_code ec;
    CommandServerType::connection_ptr con = server->get_con_from_hdl(hdl, ec);
    if (!con) return;
    boost::system::error_code ignored;
    SetCloseOnExec(con->get_socket().native_handle());
    con->get_socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    std::string refusal = ForeignPeer(con->get_socket());
    if (refusal.empty()) return;
    // Without a topic, as one write: tools know the line by its start.
    std::cerr << ("refused a connection: " + common::LogSafe(refusal) + "\n") << std::flush;
    con->get_socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
}

// Only pages from an allowed origin that name this machine may connect, and
// no more than kMaxConnections at a time; a refused handshake gets 403 (or
// 503) and never reaches on_message or on_close.
bool CommandServer::ValidateHandshake(CommandServerType* server, ConnectionHandle hdl) const {
    std::error_code ec;
    CommandServerType::connection_ptr con = server->get_con_from_hdl(hdl, ec);
    if (!con) return false;
    if (openConnections_ >= kMaxConnections) {
        con->set_status(websocketpp::http::status_code::service_unavailable);
        return false;
    }
    std::string refusal = HandshakeRefusal(con->get_origin(), con->get_request_header("Host"));
    if (refusal.empty()) return true;
    common::Log(kLog) << "refused a page " << refusal;
    con->set_status(websocketpp::http::status_code::forbidden);
    return false;
}

// Why a handshake from `origin` naming `host` is refused, as the rest of a
// log line; empty when it is allowed.
std::string CommandServer::HandshakeRefusal(const std::string& origin,
                                            const std::string& host) const {
    if (!origins_.Allows(origin)) {
        std::string refused = "from origin \"" + common::LogSafe(origin) + "\": ";
        if (options_.origins.Allows(origin))
            return refused + "another program may answer at that address, since this service " +
                   "does not hold every address of its name on port " +
                   std::to_string(options_.port);
        return refused + "not an allowed origin (to allow it, add it to origins= in conf.ini)";
    }
    if (!HostHeaderAllowed(host, options_.port, options_.host, options_.hostnames))
        return "naming host \"" + common::LogSafe(host) +
               "\": not a name of this machine (to allow it, add it to hostnames= in conf.ini)";
    return {};
}

// Listens on the listening address, which the service cannot run without
// (else it throws as the library's own listen does), and on the other
// loopback address where it can. The service's own pages are trusted only
// on names whose every address it holds.
void CommandServer::Listen(Listeners& listeners, std::string& failure) {
    boost::system::error_code invalid;
    boost::asio::ip::make_address(options_.host, invalid);
    if (invalid)
        common::Log(kLog) << "invalid host \"" << options_.host << "\", listening on 127.0.0.1";
    std::vector<boost::asio::ip::address> addresses = ListenAddresses(options_.host);
    // Port 0 (a port text that is no number) gets a port of the system's
    // choosing, which a second address would not share.
    if (options_.port == 0) addresses.resize(1);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        failure = "cannot listen on " + addresses[i].to_string() + " port " +
                  std::to_string(options_.port & 0xFFFF);
        boost::system::error_code ec = listeners.Listen(addresses[i], options_.port);
        if (!ec) continue;
        if (i == 0) {
            common::Log(kLog) << "asio listen error: " << ec << " (" << ec.message() << ")";
            throw websocketpp::exception(websocketpp::transport::asio::error::make_error_code(
                websocketpp::transport::asio::error::pass_through));
        }
        common::Log(kLog) << failure << " (" << ec.message() << ")";
    }
    held_ = HeldBy(listeners.Addresses(), options_.port);
    origins_ = options_.origins.Trusting(held_);
    std::string unheld = UnheldOwnPages(held_);
    if (!unheld.empty())
        common::Log(kLog) << "pages of " << unheld
                          << " are not trusted as this service's own: another program may answer "
                             "there, since the service does not hold every address those names "
                             "stand for on its port";
}

// Registers the endpoint as running; false if a stop came first.
bool CommandServer::RegisterRunning(CommandServerType* server) {
    std::lock_guard<std::mutex> lock(runningLock_);
    if (stopRequested_) return false;
    running_ = server;
    return true;
}

// Before the endpoint goes away: nobody can stop it any more, and no sender
// can reach it through the active client.
void CommandServer::RetireServer() {
    {
        std::lock_guard<std::mutex> lock(runningLock_);
        running_ = nullptr;
    }
    listeners_ = nullptr;
    std::unique_lock<std::shared_mutex> noSenders(ServerLifetimeLock());
    ClearActiveClient();
    SetReplyServer(nullptr);
}

}  // namespace server
