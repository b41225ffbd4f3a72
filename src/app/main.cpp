#include <iostream>

#include "app/CommandLine.h"
#include "app/Program.h"
#include "platform/Paths.h"

int main(int argc, char** argv) {
    app::CommandLine command = app::ParseCommandLine(argc, argv);
    if (command.action != app::CommandAction::Run)
        return app::RunAdminCommand(command, platform::ProgramDirectory(), std::cout, std::cerr);
    app::Program program;
    return program.Run();
}
