// Everything that goes out to the active client: replies, the camera list
// and video frames.
#pragma once

#include <cstddef>
#include <string>
#include <system_error>

#include "server/ServerTypes.h"

// The opcodes a caller may name; kReplyOpcode means the active client's.
constexpr int kReplyOpcode = -1;
constexpr int kTextOpcode = 1;

// True while a client is set. \context any thread
bool HasActiveClient();

// Sends `text` (up to its first zero byte) as one message to the active
// client; dropped without a client. Never throws; a failed send is lost.
// \context any thread
void SendToClient(const std::string& text, int opcode = kReplyOpcode);

// Sends `text` (up to its first zero byte) as one message on a connection,
// framed for its protocol. Replies are not bounded by the request size limit;
// a connection whose unsent data would pass the send queue limit (a page that
// stopped reading) is closed instead, with a line on standard error.
// \context any thread
std::error_code SendText(CommandServerType* server, const ConnectionHandle& hdl,
                         const std::string& text, Opcode opcode);

// The most a connection may have waiting to be sent. \context any thread
void SetSendQueueLimit(std::size_t bytes);

// The program's text (GB18030, so CP936 too) -> UTF-8; never fails.
// \context any thread
std::string AnsiToUtf8(const char* text);

// Sends one video frame (`length` bytes of Base64 JPEG text) as "$*$" + body,
// copied once into the message. While earlier frames to the same connection
// are still unsent, the frame is dropped. \context the camera library's thread
void SendVideoFrame(const char* body, std::size_t length);
