#include "app/Program.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>

#include "app/InstanceName.h"
#include "app/RequestLoop.h"
#include "platform/Paths.h"
#include "platform/TerminationSignals.h"
#include "res/Strings.h"
#include "torvane/common/Log.h"

namespace app {

namespace {

const common::LogTopic kLog("app");

// Root can read and write every file a page names, and every user's page
// could drive it: the service is meant to run as the logged-in user. Written
// without a topic: the line is known by its start.
void WarnIfRoot() {
    if (geteuid() == 0) std::cerr << (std::string(res::kRunningAsRoot) + "\n") << std::flush;
}

// A PDF's images are held open while the library reads them: room for the
// largest list (500) on top of the connections (64) and the rest.
void RaiseDescriptorLimit() {
    constexpr rlim_t kWanted = 4096;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kWanted) return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kWanted : std::min(kWanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

// One instance per user, and scratch files (the face comparison's capture,
// the card photo) in a folder that must be this user's alone.
bool Program::StartRefused() {
    switch (instanceLock_.Acquire(kInstanceName)) {
        case platform::InstanceLock::Result::CannotCreate:
            std::cout << res::kMutexCreateFailed << std::endl;
            return true;
        case platform::InstanceLock::Result::AlreadyExists:
            std::cout << res::kAlreadyRunning << std::endl;
            return true;
        case platform::InstanceLock::Result::Acquired:
            break;
    }
    std::string why;
    if (platform::TempPath(&why).empty()) {
        common::Log(kLog) << res::kUnsafeTempFolder << why;
        return true;
    }
    return false;
}

int Program::Run() {
    if (StartRefused()) return 1;
    WarnIfRoot();
    RaiseDescriptorLimit();

    RequestLoop loop;
    // SIGTERM, SIGINT and SIGHUP close the window as its close box would.
    // The signals are blocked before any other thread starts.
    platform::TerminationSignals signals;
    signals.Start([&loop] { loop.PostEvent(WindowEvent::Close); });
    loop.Run();
    signals.Stop();
    // The server thread must not outlive the loop it posts to.
    loop.StopServerThread();
    // Without its server the program is of no use: a service manager may
    // start it again.
    return loop.ServerFailed() ? 2 : 0;
}

}  // namespace app
