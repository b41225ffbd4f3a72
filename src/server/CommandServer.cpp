#include "server/CommandServer.h"

#include <pthread.h>

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <iostream>
#include <shared_mutex>

#include "commands/Commands.h"
#include "platform/Paths.h"
#include "platform/Spawn.h"
#include "server/ActiveClient.h"
#include "server/Dispatcher.h"
#include "server/PdfParams.h"

namespace {

constexpr char kPdfProgram[] = "TestPDF.exe";
// Shown by ps and top; the video benchmark finds the thread by it.
constexpr char kServerThreadName[] = "ws-server";

// What a request does, on the endpoint that delivered it.
class EndpointActions : public RequestActions {
  public:
    EndpointActions(const ServerLink& link, CommandServerType* server, ConnectionHandle hdl,
                    Opcode opcode)
        : link_(link), server_(server), hdl_(std::move(hdl)), opcode_(opcode) {}

    bool PostToDialog(UINT message, WPARAM wParam, LPARAM lParam) override {
        return link_.postToDialog(message, wParam, lParam);
    }

    void MakeSenderActive() override { SetActiveClient(server_, hdl_, opcode_); }

    void Acknowledge(const std::string& text) override {
        std::error_code ec;
        server_->send(hdl_, text.c_str(), std::strlen(text.c_str()), opcode_, ec);
        if (ec) {
            std::cout << "Echo failed because: " << ec.category().name() << ":" << ec.value() << "("
                      << ec.message() << ")" << std::endl;
        }
    }

    void StorePdfTexts(const std::string& pdfPath, const std::string& imagePaths) override {
        std::lock_guard<std::mutex> lock(ParamLock);
        PdfOutputPath = pdfPath;
        PdfImagePaths = imagePaths;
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
};

// Short replies go out at once instead of waiting for more data.
void SetNoDelay(CommandServerType* server, ConnectionHandle hdl) {
    std::error_code ec;
    CommandServerType::connection_ptr con = server->get_con_from_hdl(hdl, ec);
    boost::system::error_code ignored;
    if (con) con->get_socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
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
    try {
        ConfigureLogs(server, options_.logFrames);
        server.init_asio();
        server.set_reuse_addr(true);
        server.set_close_handler(std::bind(&CommandServer::on_close, this, &server, _1));
        server.set_message_handler(std::bind(&CommandServer::on_message, this, &server, _1, _2));
        server.set_validate_handler(std::bind(&CommandServer::ValidateOrigin, this, &server, _1));
        server.set_tcp_post_init_handler(std::bind(&SetNoDelay, &server, _1));
        server.listen(ListenEndpoint());
        server.start_accept();
        if (RegisterRunning(&server)) server.run();
    } catch (const websocketpp::exception& e) {
        std::cout << e.what() << std::endl;
    } catch (...) {
        std::cout << "other exception" << std::endl;
    }
    RetireServer();
}

void CommandServer::on_message(CommandServerType* server, ConnectionHandle hdl, MessagePtr msg) {
    const std::string& payload = msg->get_payload();
    std::error_code ec;
    std::cout << "on_message called with hdl: "
              << static_cast<const void*>(server->get_con_from_hdl(hdl, ec).get())
              << " and message: " << payload << std::endl;
    EndpointActions actions(link_, server, hdl, msg->get_opcode());
    DispatchRequest(payload, actions);
}

void CommandServer::on_close(CommandServerType*, ConnectionHandle) {
    ClearActiveClient();
    link_.postToDialog(WM_CMD_STOP_PREVIEW, 0, link_.currentCamera());
}

// Only pages from an allowed origin may connect; a refused handshake gets 403
// and never reaches on_message or on_close.
bool CommandServer::ValidateOrigin(CommandServerType* server, ConnectionHandle hdl) const {
    std::error_code ec;
    CommandServerType::connection_ptr con = server->get_con_from_hdl(hdl, ec);
    if (!con) return false;
    if (options_.origins.Allows(con->get_origin())) return true;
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
