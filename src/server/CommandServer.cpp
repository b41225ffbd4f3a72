#include "server/CommandServer.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <functional>
#include <iostream>
#include <shared_mutex>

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

namespace {

constexpr char kPdfProgram[] = "TestPDF.exe";
// Shown by ps and top; the video benchmark finds the thread by it.
constexpr char kServerThreadName[] = "ws-server";

// What a request does, on the endpoint that delivered it.
class EndpointActions : public RequestActions {
  public:
    EndpointActions(const ServerLink& link, CommandServerType* server, ConnectionHandle hdl,
                    Opcode opcode, std::string origin, const ServerOptions& options)
        : link_(link),
          server_(server),
          hdl_(std::move(hdl)),
          opcode_(opcode),
          origin_(std::move(origin)),
          options_(options) {}

    bool UploadAllowed(const std::string& url) override {
        if (::UploadAllowed(url, origin_, options_.uploadHosts)) return true;
        std::cerr << "refused Cap2HttpServer \"" << url << "\": destination not allowed"
                  << std::endl;
        return false;
    }

    bool PostRequest(commands::Request request) override {
        return link_.postRequest(std::move(request));
    }

    void MakeSenderActive() override {
        NoticeIfTaken(server_, hdl_);
        SetActiveClient(server_, hdl_, opcode_);
    }

    void Acknowledge(const std::string& text) override {
        std::error_code ec = SendText(server_, hdl_, text, opcode_);
        if (ec) {
            std::cout << "Echo failed because: " << ec.category().name() << ":" << ec.value() << "("
                      << ec.message() << ")" << std::endl;
        }
    }

    void StartPdfProgram(const std::string& parameters) override {
        platform::SpawnProgram(kPdfProgram, parameters, platform::ProgramDirectory());
    }

    void StopListening() override {
        std::error_code ec;
        server_->stop_listening(ec);
        if (ec) {
            std::cout << "stop-listening failed because: " << ec.category().name() << ":"
                      << ec.value() << "(" << ec.message() << ")" << std::endl;
        }
    }

  private:
    const ServerLink& link_;
    CommandServerType* server_;
    ConnectionHandle hdl_;
    Opcode opcode_;
    std::string origin_;
    const ServerOptions& options_;
};

// Requests longer than this are cut in the log, with their length.
constexpr std::size_t kLoggedRequestLimit = 4096;

void LogRequest(const void* connection, const std::string& payload) {
    std::cout << "on_message called with hdl: " << connection << " and message: ";
    if (payload.size() <= kLoggedRequestLimit) {
        std::cout << payload << std::endl;
    } else {
        std::cout.write(payload.data(), kLoggedRequestLimit);
        std::cout << "... (" << payload.size() << " bytes)" << std::endl;
    }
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
        SetSendQueueLimit(options_.sendQueueLimit);
        server.init_asio();
        server.set_reuse_addr(true);
        server.set_max_message_size(kMaxRequestSize);
        server.set_close_handler(std::bind(&CommandServer::on_close, this, &server, _1));
        server.set_open_handler(std::bind(&CommandServer::on_open, this, &server, _1));
        server.set_message_handler(std::bind(&CommandServer::on_message, this, &server, _1, _2));
        server.set_validate_handler(
            std::bind(&CommandServer::ValidateHandshake, this, &server, _1));
        server.set_tcp_post_init_handler(std::bind(&CommandServer::AcceptPeer, this, &server, _1));
        server.set_http_handler(std::bind(&CommandServer::ServeHttp, this, &server, _1));
        if (!IsLoopbackHost(options_.host)) {
            std::cerr << "warning: host=" << options_.host << " opens the service to other machines"
                      << std::endl;
        }
        boost::asio::ip::tcp::endpoint endpoint = ListenEndpoint();
        failure = "cannot listen on " + endpoint.address().to_string() + " port " +
                  std::to_string(endpoint.port());
        server.listen(endpoint);
        server.start_accept();
        failure = "the WebSocket server stopped";
        if (RegisterRunning(&server)) server.run();
        failure.clear();
    } catch (const websocketpp::exception& e) {
        std::cout << e.what() << std::endl;
        failure += std::string(": ") + e.what();
    } catch (const std::exception& e) {
        std::cout << "other exception" << std::endl;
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
                            con ? con->get_origin() : std::string(), options_);
    DispatchRequest(payload, actions);
}

void CommandServer::on_close(CommandServerType* server, ConnectionHandle hdl) {
    if (openConnections_ > 0) --openConnections_;
    NoticeIfClosed(server, hdl);
    ClearActiveClient();
    commands::Request stop;
    stop.message = WM_CMD_STOP_PREVIEW;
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
    WebResponse answer =
        IsStatusResource(con->get_resource())
            ? ServeStatus(method, origin, options_.origins, HasActiveClient(),
                          CameraConditionName(CurrentCameraCondition()))
            : ServeWebFile(method, con->get_resource(), platform::ProgramDirectory() + "/web");
    AddCrossOriginHeaders(answer, con->get_resource(), origin, options_.origins);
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
    con->get_socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    std::string refusal = ForeignPeer(con->get_socket());
    if (refusal.empty()) return;
    // One write, so that the line never reaches the log in pieces.
    std::cerr << ("refused a connection: " + refusal + "\n") << std::flush;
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
    if (options_.origins.Allows(con->get_origin()) &&
        HostHeaderAllowed(con->get_request_header("Host"), options_.port, options_.host,
                          options_.hostnames))
        return true;
    con->set_status(websocketpp::http::status_code::forbidden);
    return false;
}

boost::asio::ip::tcp::endpoint CommandServer::ListenEndpoint() const {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(options_.host, ec);
    if (ec) {
        std::cerr << "invalid host \"" << options_.host << "\", listening on 127.0.0.1"
                  << std::endl;
        address = boost::asio::ip::address_v4::loopback();
    }
    return {address, static_cast<unsigned short>(options_.port & 0xFFFF)};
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
    std::unique_lock<std::shared_mutex> noSenders(ServerLifetimeLock());
    ClearActiveClient();
}
