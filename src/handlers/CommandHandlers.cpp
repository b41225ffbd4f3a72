#include "handlers/CommandHandlers.h"

#include "commands/Commands.h"

// One entry per command of commands/Commands.def: its message, its handler.
struct CommandHandlers::Entry {
    UINT message;
    LRESULT (CommandHandlers::*handler)(const commands::Request& request);
};

const CommandHandlers::Entry CommandHandlers::kTable[] = {
#define TORVANE_COMMAND(keyword, fields, message, number, handler, reply, ...) \
    {message, &CommandHandlers::handler},
#define TORVANE_COMMAND_ALIAS(keyword, fields, message, ...)
#include "commands/Commands.def"
#undef TORVANE_COMMAND
#undef TORVANE_COMMAND_ALIAS
};

bool CommandHandlers::Handle(const commands::Request& request) {
    for (const Entry& entry : kTable) {
        if (entry.message != request.message) continue;
        (this->*entry.handler)(request);
        return true;
    }
    return false;
}
