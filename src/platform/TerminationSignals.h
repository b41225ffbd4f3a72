// SIGTERM, SIGINT and SIGHUP end the program the way closing its dialog
// would. A watcher thread waits for them and calls back; no code runs in a
// signal handler.
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <thread>

namespace platform {

class TerminationSignals {
  public:
    // Blocks the signals in the calling thread (call it before any other
    // thread starts, so that every thread inherits the mask), ignores SIGPIPE
    // and starts the watcher.
    void Start(std::function<void()> onSignal);
    // Ends the watcher and waits for it.
    void Stop();
    ~TerminationSignals() { Stop(); }

  private:
    std::thread watcher_;
    std::atomic<bool> stopping_{false};
};

}  // namespace platform
