#include "platform/TerminationSignals.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "torvane/common/Log.h"

namespace platform {

namespace {

const common::LogTopic kLog("platform");

sigset_t TerminationSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void TerminationSignals::Start(std::function<void()> onSignal) {
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set = TerminationSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    watcher_ = std::thread([this, set, onSignal = std::move(onSignal)] {
        bool closing = false;
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0) continue;
            if (stopping_) return;
            // A second signal while the first one's close is under way (a
            // device call may hang) ends the process at once.
            if (closing) {
                common::Log(kLog) << "second termination signal: ending at once";
                std::_Exit(128 + signal);
            }
            closing = true;
            onSignal();
        }
    });
}

void TerminationSignals::Stop() {
    if (!watcher_.joinable()) return;
    stopping_ = true;
    // A signal aimed at the watcher wakes its sigwait.
    pthread_kill(watcher_.native_handle(), SIGHUP);
    watcher_.join();
}

}  // namespace platform
