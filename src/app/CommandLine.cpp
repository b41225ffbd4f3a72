#include "app/CommandLine.h"

#include <cstring>

#include "app/BrowserPolicy.h"
#include "app/Config.h"
#include "app/InstanceName.h"
#include "app/ServiceCheck.h"
#include "platform/ToggleChannel.h"
#include "res/Strings.h"
#include "res/Version.h"

namespace app {

namespace {

// sysexits.h's EX_USAGE.
constexpr int kUsageError = 64;

struct OptionName {
    const char* name;
    CommandAction action;
};

constexpr OptionName kOptions[] = {
    {"--help", CommandAction::Help},       {"-h", CommandAction::Help},
    {"--version", CommandAction::Version}, {"-V", CommandAction::Version},
    {"--check", CommandAction::Check},     {"--browser-policy", CommandAction::BrowserPolicy},
    {"--toggle", CommandAction::Toggle},
};

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv) {
    CommandLine command;
    if (argc <= 1) return command;
    if (argc > 2) {
        command.action = CommandAction::Invalid;
        command.error = "one option at most";
        return command;
    }
    for (const OptionName& option : kOptions) {
        if (std::strcmp(argv[1], option.name) == 0) {
            command.action = option.action;
            return command;
        }
    }
    command.action = CommandAction::Invalid;
    command.error = std::string("unknown option: ") + argv[1];
    return command;
}

std::string UsageText() {
    return "Usage: torvane [OPTION]\n"
           "Torvane lets web pages on this computer drive a document camera and card\n"
           "readers over a WebSocket on a local port. Without an option it runs the\n"
           "service for the user who starts it (one instance per user).\n"
           "\n"
           "  --check           print the configuration in force, the cameras, card readers\n"
           "                    and libraries found and what is missing; exit 0 when the\n"
           "                    service could run, 1 when it could not\n"
           "  --browser-policy  print the Chromium, Chrome, Edge and Firefox policies that\n"
           "                    let the configured origins reach the service, and where\n"
           "                    each file goes\n"
           "  --toggle          show or hide the running instance's window (bind it to a\n"
           "                    shortcut of the desktop, where no program may grab a key)\n"
           "  -V, --version     print the version\n"
           "  -h, --help        print this help\n"
           "\n"
           "Settings: conf.ini in the program directory; the user's own\n"
           "$XDG_CONFIG_HOME/torvane/conf.ini (default ~/.config/torvane/conf.ini)\n"
           "overrides it key by key. Devices: devices.ini in the program directory.\n";
}

int RunAdminCommand(const CommandLine& command, const std::string& programDir, std::ostream& out,
                    std::ostream& err) {
    switch (command.action) {
        case CommandAction::Help:
            out << UsageText();
            return 0;
        case CommandAction::Version:
            out << "torvane " << res::kProductVersion << "\n";
            return 0;
        case CommandAction::Check:
            return RunServiceCheck(programDir, ConfFilesFor(programDir), out);
        case CommandAction::BrowserPolicy:
            WriteBrowserPolicies(ReadServerOptions(ConfFilesFor(programDir)), out);
            return 0;
        case CommandAction::Toggle: {
            std::string why;
            if (platform::RequestToggle(kInstanceName, &why)) return 0;
            err << "torvane: cannot toggle the window: " << why << "\n";
            return 1;
        }
        case CommandAction::Invalid:
            err << "torvane: " << command.error << "\n" << UsageText();
            return kUsageError;
        case CommandAction::Run:
            break;
    }
    err << "torvane: the service is not an administrator's command\n";
    return kUsageError;
}

}  // namespace app
