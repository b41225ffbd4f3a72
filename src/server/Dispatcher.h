// The request text: which command a text is, its fields, and what the server
// thread does for it. Works on bytes only, so it can be tested and fuzzed
// without a socket.
#pragma once

#include <string>
#include <string_view>

#include "commands/Request.h"

namespace server {

// What a request can make happen. The server implements it on its endpoint;
// tests record it.
class RequestActions {
  public:
    virtual ~RequestActions() = default;
    // Queues the request for the request loop; false when the request loop is gone or
    // its queue is full (the request is then dropped).
    virtual bool PostRequest(commands::Request request) = 0;
    // Makes the sender the active client (InitCamLib).
    virtual void MakeSenderActive() = 0;
    // Sends `text` back to the sender with the request's own opcode.
    virtual void Acknowledge(const std::string& text) = 0;
    virtual void StartPdfProgram(const std::string& parameters) = 0;
    virtual void StopListening() = 0;
    // Whether a capture may be uploaded to `url` for this sender.
    virtual bool UploadAllowed(const std::string& url) = 0;
};

// Dispatches one request payload (all its bytes, zeros included).
// \context server thread
void DispatchRequest(const std::string& payload, RequestActions& actions);

// The value of field `name` (written "\"name\":") up to the first
// `delimiter` after it; empty when the field or the delimiter is missing.
std::string CutField(std::string_view text, std::string_view name, char delimiter);

// strtol(value, 10) clamped to 32 bits.
int ToInt32(std::string_view value);

// The InitCamLib acknowledgement: ",\"result\":\"0\"" inserted before the
// last '}', or appended when the text has none.
std::string MakeAcknowledgement(std::string_view text);

}  // namespace server
