// The program's options: none runs the service; the others are the
// administrator's commands, which print and end without taking the
// single-instance lock or starting the server.
#pragma once

#include <ostream>
#include <string>

namespace app {

enum class CommandAction {
    Run,            // no option: the service
    Help,           // --help, -h
    Version,        // --version, -V
    Check,          // --check
    BrowserPolicy,  // --browser-policy
    Toggle,         // --toggle: the running instance shows or hides its window
    Invalid,        // anything else; `error` says what
};

struct CommandLine {
    CommandAction action = CommandAction::Run;
    std::string error;
};

// At most one option, and no other argument.
CommandLine ParseCommandLine(int argc, const char* const* argv);

// The text of --help.
std::string UsageText();

// Runs an administrator's command (any action but Run) for the program in
// `programDir` and returns the exit status: 0 when it succeeded, 1 when
// --check found that the service could not run or --toggle found no instance, 64 for a wrong
// command line.
int RunAdminCommand(const CommandLine& command, const std::string& programDir, std::ostream& out,
                    std::ostream& err);

}  // namespace app
