#include <iostream>

#include "app/CommandLine.h"
#include "app/TorvaneApp.h"
#include "platform/Paths.h"

int main(int argc, char** argv) {
    CommandLine command = ParseCommandLine(argc, argv);
    if (command.action != CommandAction::Run)
        return RunAdminCommand(command, platform::ProgramDirectory(), std::cout, std::cerr);
    theApp.InitInstance();
    return theApp.ExitCode();
}
