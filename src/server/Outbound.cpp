#include "server/Outbound.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "platform/Display.h"
#include "server/ActiveClient.h"
#include "server/FrameSlots.h"
#include "torvane/common/Cp936.h"

namespace {

constexpr char kFramePrefix[] = "$*$";

// The connection of a copied record, if it is still open.
CommandServerType::connection_ptr OpenConnection(const ActiveClientRecord& client) {
    std::error_code ec;
    CommandServerType::connection_ptr con = client.server->get_con_from_hdl(client.hdl, ec);
    if (ec || !con || con->get_state() != websocketpp::session::state::open) return nullptr;
    return con;
}

// Frames "$*$" + frame into `msg` as the connection's protocol wants it on
// the wire: RFC 6455 (and drafts 7, 8) with a header for an unmasked server
// frame, the oldest draft (hybi-00) as 0x00, text, 0xFF.
void FillFrame(const MessagePtr& msg, const ActiveClientRecord& client, const char* frame,
               std::size_t length) {
    std::string& payload = msg->get_raw_payload();
    payload.assign(kFramePrefix, sizeof kFramePrefix - 1);
    payload.append(frame, length);
    if (client.standardFraming) {
        websocketpp::frame::basic_header header(client.opcode, payload.size(), true, false);
        websocketpp::frame::extended_header extended(payload.size());
        msg->set_header(websocketpp::frame::prepare_header(header, extended));
    } else {
        payload += '\xFF';
        msg->set_header(std::string(1, '\0'));
    }
    msg->set_opcode(client.opcode);
    msg->set_prepared(true);
}

}  // namespace

bool HasActiveClient() { return CopyActiveClient().server != nullptr; }

void SendToClient(const std::string& text, int opcode) {
    std::shared_lock<std::shared_mutex> alive(ServerLifetimeLock());
    ActiveClientRecord client = CopyActiveClient();
    if (client.server == nullptr) return;
    Opcode op = opcode == kReplyOpcode ? client.opcode : static_cast<Opcode>(opcode);
    std::error_code ec;
    client.server->send(client.hdl, text.c_str(), std::strlen(text.c_str()), op, ec);
}

std::string AnsiToUtf8(const char* text) { return common::Cp936ToUtf8(text ? text : ""); }

void VideoFrameCallback(const char* frame) {
    const char* body = frame ? frame : "";
    std::size_t length = std::strlen(body);
    // The dialog's window shows the frames while it is visible; hidden, this
    // is one atomic load.
    if (length > 0 && platform::VideoFrameWanted()) platform::ShowVideoFrame(body, length);

    // One copy of the active client per frame, taken under the lifetime lock.
    std::shared_lock<std::shared_mutex> alive(ServerLifetimeLock());
    ActiveClientRecord client = CopyActiveClient();
    if (client.server == nullptr || !client.frames) return;
    CommandServerType::connection_ptr con = OpenConnection(client);
    if (!con) return;
    MessagePtr msg = client.frames->Acquire(con, sizeof kFramePrefix + length);
    if (!msg) return;  // the page is behind: newest frame dropped
    FillFrame(msg, client, body, length);
    con->send(msg);
}
