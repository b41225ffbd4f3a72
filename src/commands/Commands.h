// The command registry: the commands a page can send, and for each request
// keyword how its fields are read and which command it stands for. Generated
// from Commands.def, the one place where a command is declared.
#pragma once

#include <string_view>

namespace commands {

// Every command of the protocol, one per row of Commands.def.
enum class Command {
#define TORVANE_COMMAND(keyword, fields, name, handler, reply, ...) name,
#define TORVANE_COMMAND_ALIAS(keyword, fields, name, ...)
#include "commands/Commands.def"
#undef TORVANE_COMMAND
#undef TORVANE_COMMAND_ALIAS
};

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

// One request keyword: how its fields are read, the command it stands for,
// and the tag the command's reply starts with ("" for none, and for an
// alias, whose command's own row holds the tag).
struct Keyword {
    const char* keyword;
    Fields fields;
    Command command;
    const char* reply;
};

// Every keyword in the dispatcher's test order.
inline constexpr Keyword kKeywords[] = {
#define TORVANE_COMMAND(keyword, fields, name, handler, reply, ...) \
    {keyword, Fields::fields, Command::name, reply},
#define TORVANE_COMMAND_ALIAS(keyword, fields, name, ...) \
    {keyword, Fields::fields, Command::name, ""},
#include "commands/Commands.def"
#undef TORVANE_COMMAND
#undef TORVANE_COMMAND_ALIAS
};

// The tag that starts the reply to a command; "" for none.
constexpr const char* ReplyTag(Command command) {
    for (const Keyword& row : kKeywords)
        if (row.command == command && *row.reply != '\0') return row.reply;
    return "";
}

// The keyword of the command's own row, as logs name it.
constexpr std::string_view Name(Command command) {
    switch (command) {
#define TORVANE_COMMAND(keyword, fields, name, handler, reply, ...) \
    case Command::name:                                             \
        return keyword;
#define TORVANE_COMMAND_ALIAS(keyword, fields, name, ...)
#include "commands/Commands.def"
#undef TORVANE_COMMAND
#undef TORVANE_COMMAND_ALIAS
    }
    return "";
}

}  // namespace commands
