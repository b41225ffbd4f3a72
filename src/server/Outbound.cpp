#include "server/Outbound.h"

#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cstring>
#include <iostream>
#include <mutex>
#include <shared_mutex>

#include "commands/Request.h"
#include "server/ActiveClient.h"
#include "server/FrameSlots.h"
#include "server/PageNotices.h"
#include "server/PreviewScaler.h"
#include "server/SendBudget.h"
#include "torvane/common/Cp936.h"
#include "torvane/common/Log.h"
#include "torvane/common/LogText.h"

namespace server {

namespace {

const common::LogTopic kLog("server");

constexpr char kFramePrefix[] = "$*$";

// The connection of a copied record, if it is still open.
CommandServerType::connection_ptr OpenConnection(const ActiveClientRecord& client) {
    std::error_code ec;
    CommandServerType::connection_ptr con = client.server->get_con_from_hdl(client.hdl, ec);
    if (ec || !con || con->get_state() != websocketpp::session::state::open) return nullptr;
    return con;
}

// Whether the connection frames messages as RFC 6455 and its drafts 7 and 8
// do; only the oldest draft, hybi-00, frames them otherwise.
bool StandardFraming(const CommandServerType::connection_ptr& con) {
    return !con->get_request_header("Sec-WebSocket-Version").empty();
}

bool IsOpen(CommandServerType* server, const ConnectionHandle& hdl) {
    std::error_code ec;
    CommandServerType::connection_ptr con = server->get_con_from_hdl(hdl, ec);
    return !ec && con && con->get_state() == websocketpp::session::state::open;
}

// The active client's opcode while the requester is the active client (its
// last InitCamLib's), else the one recorded with the request.
Opcode ReplyOpcode(CommandServerType* server, const commands::ReplyTo& to) {
    ActiveClientRecord active = CopyActiveClient();
    if (active.server == server && SameConnection(active.hdl, to.connection)) return active.opcode;
    return static_cast<Opcode>(to.opcode);
}

// Names the reply by its tag only: a reply may hold a card's data.
void LogDroppedReply(const std::string& text) {
    std::size_t tagEnd = text.rfind('@', 0) == 0 ? text.find('@', 1) : std::string::npos;
    std::string tag = tagEnd != std::string::npos ? text.substr(0, tagEnd + 1) : "the camera list";
    common::Log(kLog) << "dropped a reply (" << tag << ", " << std::strlen(text.c_str())
                      << " bytes): the connection that asked for it has closed";
}

// Points `body` and `length` at the frame scaled down for a page that shows
// its preview `width` wide, when it is wider; the scaled text stays valid
// until the thread's next frame.
void SizeForPreview(const char*& body, std::size_t& length, int width) {
    thread_local PreviewScaler scaler;
    thread_local std::string scaled;
    if (!scaler.Scale(body, length, width, scaled)) return;
    body = scaled.data();
    length = scaled.size();
}

}  // namespace

void PrepareMessage(const MessagePtr& msg, bool standardFraming, Opcode opcode, const char* prefix,
                    const char* body, std::size_t length) {
    std::string& payload = msg->get_raw_payload();
    payload.assign(prefix);
    payload.append(body, length);
    if (standardFraming) {
        websocketpp::frame::basic_header header(opcode, payload.size(), true, false);
        websocketpp::frame::extended_header extended(payload.size());
        msg->set_header(websocketpp::frame::prepare_header(header, extended));
    } else {
        payload += '\xFF';
        msg->set_header(std::string(1, '\0'));
    }
    msg->set_opcode(opcode);
    msg->set_prepared(true);
}

bool HasActiveClient() { return CopyActiveClient().server != nullptr; }

std::error_code SendText(CommandServerType* server, const ConnectionHandle& hdl,
                         const std::string& text, Opcode opcode) {
    std::error_code ec;
    CommandServerType::connection_ptr con = server->get_con_from_hdl(hdl, ec);
    if (ec) return ec;
    if (con->get_state() != websocketpp::session::state::open)
        return websocketpp::error::make_error_code(websocketpp::error::invalid_state);
    std::size_t length = std::strlen(text.c_str());
    if (!TheSendBudget().Admit(server, con, length, true))
        return websocketpp::error::make_error_code(websocketpp::error::send_queue_full);
    MessagePtr msg = con->get_message(opcode, length);
    PrepareMessage(msg, StandardFraming(con), opcode, "", text.c_str(), length);
    return con->send(msg);
}

void SendToClient(const commands::Request& request, const std::string& text, int opcode) {
    std::shared_lock<std::shared_mutex> alive(ServerLifetimeLock());
    CommandServerType* server = ReplyServer();
    const ConnectionHandle& hdl = request.replyTo.connection;
    if (server == nullptr || !IsOpen(server, hdl)) {
        LogDroppedReply(text);
        return;
    }
    Opcode op =
        opcode == kReplyOpcode ? ReplyOpcode(server, request.replyTo) : static_cast<Opcode>(opcode);
    SendText(server, hdl, text, op);
}

void SendNoticeToClient(const commands::Request& request, const std::string& notice) {
    std::shared_lock<std::shared_mutex> alive(ServerLifetimeLock());
    CommandServerType* server = ReplyServer();
    const ConnectionHandle& hdl = request.replyTo.connection;
    if (server == nullptr || !IsOpen(server, hdl)) return;
    std::error_code ec;
    CommandServerType::connection_ptr con = server->get_con_from_hdl(hdl, ec);
    if (!con || !AsksForNotices(con->get_resource())) return;
    SendText(server, hdl, notice, websocketpp::frame::opcode::text);
}

bool ClientConnected(const commands::Request& request) {
    std::shared_lock<std::shared_mutex> alive(ServerLifetimeLock());
    CommandServerType* server = ReplyServer();
    return server != nullptr && IsOpen(server, request.replyTo.connection);
}

void SendVideoFrame(const char* body, std::size_t length) {
    // One copy of the active client per frame, taken under the lifetime lock.
    std::shared_lock<std::shared_mutex> alive(ServerLifetimeLock());
    ActiveClientRecord client = CopyActiveClient();
    if (client.server == nullptr || !client.frames) return;
    CommandServerType::connection_ptr con = OpenConnection(client);
    if (!con) return;
    // Frames are dropped, never queued, for a page that is behind.
    MessagePtr msg = client.frames->Acquire(con, sizeof kFramePrefix + length);
    if (!msg) return;
    if (client.previewWidth > 0) SizeForPreview(body, length, client.previewWidth);
    if (!TheSendBudget().Admit(client.server, con, sizeof kFramePrefix + length, false)) return;
    PrepareMessage(msg, client.standardFraming, client.opcode, kFramePrefix, body, length);
    con->send(msg);
}

}  // namespace server
