#include "CommandServer.h"

#include <pthread.h>

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <iostream>
#include <mutex>
#include <shared_mutex>

#include "ActiveClient.h"
#include "Dispatcher.h"
#include "Messages.h"
#include "Paths.h"
#include "PdfParams.h"
#include "ServerTypes.h"
#include "Spawn.h"
#include "TorvaneDlg.h"
#include "WebFiles.h"

int g_nPort = 0;
ServerOptions g_serverOptions;

namespace {

constexpr char kPdfProgram[] = "TestPDF.exe";
// Shown by ps and top; the video benchmark finds the thread by it.
constexpr char kServerThreadName[] = "ws-server";

// The running server, so that another thread can stop it.
std::mutex runningLock;
CommandServerType* runningServer = nullptr;
bool stopRequested = false;

// What a request does, on the endpoint that delivered it.
class EndpointActions : public RequestActions {
  public:
    EndpointActions(CommandServerType* server, ConnectionHandle hdl, Opcode opcode)
        : server_(server), hdl_(std::move(hdl)), opcode_(opcode) {}

    bool PostToDialog(UINT message, WPARAM wParam, LPARAM lParam) override {
        return g_pMainDlg != nullptr && g_pMainDlg->PostMessage(message, wParam, lParam);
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
    CommandServerType* server_;
    ConnectionHandle hdl_;
    Opcode opcode_;
};

// Only pages from an allowed origin may connect; a refused handshake gets 403
// and never reaches on_message or on_close.
bool ValidateOrigin(CommandServerType* server, ConnectionHandle hdl) {
    std::error_code ec;
    CommandServerType::connection_ptr con = server->get_con_from_hdl(hdl, ec);
    if (!con) return false;
    if (g_serverOptions.origins.Allows(con->get_origin())) return true;
    con->set_status(websocketpp::http::status_code::forbidden);
    return false;
}

// A plain HTTP request (no WebSocket upgrade) gets a file of web/ or 404.
void ServeHttp(CommandServerType* server, ConnectionHandle hdl) {
    std::error_code ec;
    CommandServerType::connection_ptr con = server->get_con_from_hdl(hdl, ec);
    if (!con) return;
    WebResponse answer = ServeWebFile(con->get_request().get_method(), con->get_resource(),
                                      platform::ProgramDirectory() + "/web");
    con->set_status(static_cast<websocketpp::http::status_code::value>(answer.status));
    con->replace_header("Content-Type", answer.contentType);
    for (const auto& [name, value] : answer.headers) con->replace_header(name, value);
    con->set_body(answer.body);
}

// Short replies go out at once instead of waiting for more data.
void SetNoDelay(CommandServerType* server, ConnectionHandle hdl) {
    std::error_code ec;
    CommandServerType::connection_ptr con = server->get_con_from_hdl(hdl, ec);
    boost::system::error_code ignored;
    if (con) con->get_socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

// The access log keeps every channel of the library but the frame channels,
// which would write every video frame and identity card, unless asked for.
void ConfigureLogs(CommandServerType& server) {
    if (!g_serverOptions.logFrames) {
        server.clear_access_channels(websocketpp::log::alevel::frame_header |
                                     websocketpp::log::alevel::frame_payload);
    }
}

boost::asio::ip::tcp::endpoint ListenEndpoint() {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(g_serverOptions.host, ec);
    if (ec) {
        std::cerr << "invalid host \"" << g_serverOptions.host << "\", listening on 127.0.0.1"
                  << std::endl;
        address = boost::asio::ip::address_v4::loopback();
    }
    return {address, static_cast<unsigned short>(g_nPort & 0xFFFF)};
}

// Registers the server as running; false if a stop came first.
bool RegisterRunning(CommandServerType* server) {
    std::lock_guard<std::mutex> lock(runningLock);
    if (stopRequested) return false;
    runningServer = server;
    return true;
}

// Before the server goes away: nobody can stop it any more, and no sender can
// reach it through the active client.
void RetireServer() {
    {
        std::lock_guard<std::mutex> lock(runningLock);
        runningServer = nullptr;
    }
    std::unique_lock<std::shared_mutex> noSenders(ServerLifetimeLock());
    ClearActiveClient();
}

void on_message(CommandServerType* server, ConnectionHandle hdl,
                CommandServerType::message_ptr msg) {
    const std::string& payload = msg->get_payload();
    std::error_code ec;
    std::cout << "on_message called with hdl: "
              << static_cast<const void*>(server->get_con_from_hdl(hdl, ec).get())
              << " and message: " << payload << std::endl;
    EndpointActions actions(server, hdl, msg->get_opcode());
    DispatchRequest(payload, actions);
}

void on_close(CommandServerType*, ConnectionHandle) {
    ClearActiveClient();
    if (g_pMainDlg != nullptr)
        g_pMainDlg->PostMessage(WM_CMD_STOP_PREVIEW, 0, g_pMainDlg->m_nCurCamera);
}

}  // namespace

void ServerThreadProc(void*) {
    pthread_setname_np(pthread_self(), kServerThreadName);
    CommandServerType server;
    try {
        ConfigureLogs(server);
        server.init_asio();
        server.set_reuse_addr(true);
        server.set_close_handler(std::bind(&on_close, &server, std::placeholders::_1));
        server.set_message_handler(
            std::bind(&on_message, &server, std::placeholders::_1, std::placeholders::_2));
        server.set_validate_handler(std::bind(&ValidateOrigin, &server, std::placeholders::_1));
        server.set_http_handler(std::bind(&ServeHttp, &server, std::placeholders::_1));
        server.set_tcp_post_init_handler(std::bind(&SetNoDelay, &server, std::placeholders::_1));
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

void StopCommandServer() {
    std::lock_guard<std::mutex> lock(runningLock);
    stopRequested = true;
    if (runningServer != nullptr) runningServer->stop();
}
