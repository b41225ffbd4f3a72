// One page request as the request loop's queue carries it: the command and
// its fields, owned by value, so that nothing is shared between requests and
// nothing needs releasing when the queue refuses or drops one.
#pragma once

#include <memory>
#include <string>

#include "commands/Commands.h"

namespace commands {

// The connection that sent a request, to which its reply goes and nowhere
// else: the server's handle of it (opaque here) and the opcode its reply
// takes. Expired for requests that no page sent (a closed connection's
// StopPreview).
struct ReplyTo {
    std::weak_ptr<void> connection;
    int opcode = 1;  // text
};

struct Request {
    explicit Request(Command command) : command(command) {}

    Command command;   // names its handler
    int index = 0;     // the camera index (-1: the current camera)
    int flag = 0;      // the second number: a flag, a quality, a mode
    std::string text;  // a path, an upload address or the index text
    // CreatePDF: the image list and the output path as the request gave them.
    std::string pdfImages;
    std::string pdfOutput;
    ReplyTo replyTo;
};

}  // namespace commands
