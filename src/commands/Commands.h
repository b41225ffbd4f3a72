// The command registry: the dialog messages, and for each request keyword
// how its fields are read, which message it posts and whether that message
// carries a heap text. Generated from Commands.def, the one place where a
// command is declared.
#pragma once

#include "platform/Types.h"

// The private messages from the server thread to the main dialog.
#define TORVANE_COMMAND(keyword, fields, message, number, handler, text) \
    constexpr UINT message = WM_USER + number;
#define TORVANE_COMMAND_ALIAS(keyword, fields, message)
#include "commands/Commands.def"
#undef TORVANE_COMMAND
#undef TORVANE_COMMAND_ALIAS

namespace commands {

// How a command's fields are read and posted.
enum class Fields {
    CurrentCamera,  // post (0, -1)
    Activate,       // InitCamLib: active client, post (0, 0), acknowledgement
    NoFields,       // post (0, 0)
    IndexInLParam,  // index to '}' -> (0, index)
    IndexInWParam,  // index to '}' -> (index, 0)
    IndexAndFlag,   // index to ',', flag to '}' -> (index, flag)
    IndexAndPath,   // index to ',', filepath to '}' (text, outer quotes stripped)
    IndexAndUrl,    // index to ',', flag to '}' (text, quotes and backslashes removed)
    IndexText,      // index to '}' as text, unchanged -> (text, 0)
    CreatePdf,      // pdfpath to ',', imgpath to '}': stored, posted, program started
};

// Where a message carries a heap text that its handler owns.
enum class Text { None, InWParam, InLParam };

struct Command {
    const char* keyword;
    Fields fields;
    UINT message;
    Text text;
};

// Every keyword in the dispatcher's test order.
inline constexpr Command kCommands[] = {
#define TORVANE_COMMAND(keyword, fields, message, number, handler, text) \
    {keyword, Fields::fields, message, Text::text},
#define TORVANE_COMMAND_ALIAS(keyword, fields, message) \
    {keyword, Fields::fields, message, Text::None},
#include "commands/Commands.def"
#undef TORVANE_COMMAND
#undef TORVANE_COMMAND_ALIAS
};

// Where the fields of `fields` put a text, if they read one.
constexpr Text TextOf(Fields fields) {
    switch (fields) {
        case Fields::IndexAndPath:
        case Fields::IndexAndUrl:
            return Text::InLParam;
        case Fields::IndexText:
            return Text::InWParam;
        default:
            return Text::None;
    }
}

// The text a message carries, as its defining row declares it.
constexpr Text TextCarriedBy(UINT message) {
    for (const Command& command : kCommands)
        if (command.message == message && command.text != Text::None) return command.text;
    return Text::None;
}

constexpr bool RowsAgree() {
    for (const Command& command : kCommands)
        if (TextOf(command.fields) != command.text) return false;
    return true;
}
static_assert(RowsAgree(), "a row's text column must match what its fields read");

}  // namespace commands
