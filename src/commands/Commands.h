// The command registry: the dialog messages, and for each request keyword
// how its fields are read and which message it posts. Generated from
// Commands.def, the one place where a command is declared.
#pragma once

#include "platform/Types.h"

// The private messages from the server thread to the main dialog.
#define TORVANE_COMMAND(keyword, fields, message, number, handler, reply, ...) \
    constexpr UINT message = WM_USER + number;
#define TORVANE_COMMAND_ALIAS(keyword, fields, message, ...)
#include "commands/Commands.def"
#undef TORVANE_COMMAND
#undef TORVANE_COMMAND_ALIAS

namespace commands {

// How a command's fields are read into its request.
enum class Fields {
    CurrentCamera,  // index -1: the current camera
    Activate,       // InitCamLib: active client, acknowledgement
    NoFields,       // nothing
    Index,          // index to '}'
    IndexAndFlag,   // index to ',', flag to '}'
    IndexAndPath,   // index to ',', filepath to '}' as text, outer quotes stripped
    IndexAndUrl,    // index to ',', flag to '}' as text, quotes and backslashes removed
    IndexText,      // index to '}' as text, unchanged
    CreatePdf,      // pdfpath to ',', imgpath to '}' as the PDF's texts; program started
};

struct Command {
    const char* keyword;
    Fields fields;
    UINT message;
    const char* reply;  // the tag its reply starts with, or ""
};

// Every keyword in the dispatcher's test order.
inline constexpr Command kCommands[] = {
#define TORVANE_COMMAND(keyword, fields, message, number, handler, reply, ...) \
    {keyword, Fields::fields, message, reply},
#define TORVANE_COMMAND_ALIAS(keyword, fields, message, ...) {keyword, Fields::fields, message, ""},
#include "commands/Commands.def"
#undef TORVANE_COMMAND
#undef TORVANE_COMMAND_ALIAS
};

// The tag that starts the reply to a command's message; "" for none.
constexpr const char* ReplyTag(UINT message) {
    for (const Command& command : kCommands)
        if (command.message == message && *command.reply != '\0') return command.reply;
    return "";
}

}  // namespace commands
