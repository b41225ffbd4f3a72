// Everything that goes out to the active client: replies, the camera list
// and video frames.
#pragma once

#include <string>

// The opcodes a caller may name; kReplyOpcode means the active client's.
constexpr int kReplyOpcode = -1;
constexpr int kTextOpcode = 1;

// True while a client is set. \context any thread
bool HasActiveClient();

// Sends `text` (up to its first zero byte) as one message to the active
// client; dropped without a client. Never throws; a failed send is lost.
// \context any thread
void SendToClient(const std::string& text, int opcode = kReplyOpcode);

// CP936 -> UTF-8; never fails. \context any thread
std::string AnsiToUtf8(const char* text);

// Sends one video frame as "$*$" + frame. While earlier frames to the same
// connection are still unsent, the frame is dropped.
// \context the camera library's thread
void VideoFrameCallback(const char* frame);
