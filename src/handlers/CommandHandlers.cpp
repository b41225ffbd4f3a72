#include "handlers/CommandHandlers.h"

#include "commands/Commands.h"

namespace handlers {

void CommandHandlers::Handle(const commands::Request& request) {
    switch (request.command) {
#define TORVANE_COMMAND(keyword, fields, name, handler, reply, ...) \
    case commands::Command::name:                                   \
        handler(request);                                           \
        return;
#define TORVANE_COMMAND_ALIAS(keyword, fields, name, ...)
#include "commands/Commands.def"
#undef TORVANE_COMMAND
#undef TORVANE_COMMAND_ALIAS
    }
}

}  // namespace handlers
