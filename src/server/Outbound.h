// Everything that goes out to pages: a request's reply (the camera list
// included) to the connection that sent it, video frames to the active
// client.
#pragma once

#include <cstddef>
#include <string>
#include <system_error>

#include "server/ServerTypes.h"

namespace commands {
struct Request;
}

namespace server {

// The opcodes a caller may name; kReplyOpcode means the one the request's
// connection is answered in.
constexpr int kReplyOpcode = -1;
constexpr int kTextOpcode = 1;

// True while a client is set. \context any thread
bool HasActiveClient();

// Sends `text` (up to its first zero byte) as one message to the connection
// that sent `request`, and never to another: while it is the active client in
// the active client's opcode, else in the opcode the request was answered in
// when it came. When that connection has gone the reply is dropped with a
// line on standard error. Never throws. \context any thread
void SendToClient(const commands::Request& request, const std::string& text,
                  int opcode = kReplyOpcode);

// Sends `notice` to the connection that sent `request` when its WebSocket URL
// asked for notices (notices=1), and to no other; nothing otherwise.
// \context any thread
void SendNoticeToClient(const commands::Request& request, const std::string& notice);

// Whether the connection that sent `request` is still open, so that a reply
// would reach it. \context any thread
bool ClientConnected(const commands::Request& request);

// Sends `text` (up to its first zero byte) as one message on a connection,
// framed for its protocol. Replies are not bounded by the request size limit;
// a connection over its share of the send budget (a page that stopped
// reading, SendBudget.h) is closed instead, with a line on standard error.
// \context any thread
std::error_code SendText(CommandServerType* server, const ConnectionHandle& hdl,
                         const std::string& text, Opcode opcode);

// Puts `prefix` + `body` into `msg` as the connection's protocol wants it on
// the wire: RFC 6455 (and drafts 7, 8) with a header for an unmasked server
// frame, the oldest draft (hybi-00) as 0x00, text, 0xFF. A prepared message
// is written as it is, whatever its size. \context any thread
void PrepareMessage(const MessagePtr& msg, bool standardFraming, Opcode opcode, const char* prefix,
                    const char* body, std::size_t length);

// Sends one video frame (`length` bytes of Base64 JPEG text) as "$*$" + body,
// copied once into the message; scaled down first for a page that asked for
// a small preview (PreviewScaler.h). While earlier frames fill the
// connection's slots, the frame waits a moment for one and is then dropped
// (FrameSlots.h). \context the camera library's thread
void SendVideoFrame(const char* body, std::size_t length);

}  // namespace server
