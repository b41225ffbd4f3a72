// The thread of one camera's live video: it runs a step once per frame at the
// camera's pace until it is stopped.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace lumarrow {

class Stream {
  public:
    Stream() = default;
    ~Stream() { Stop(); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Starts the thread, which calls `step` `fps` times a second (0: one
    // frame after the other, as fast as they come). False when it runs
    // already. \context GUI thread.
    bool Start(int fps, std::function<void()> step);

    // Stops the thread and returns when it has ended, so that no step runs
    // any more. False when it was not running. \context any thread; called
    // from the stream's own step it returns at once and the loop ends after
    // that step.
    bool Stop();

    bool Running() const;

  private:
    void Run(int fps);

    std::thread thread_;
    std::function<void()> step_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
};

}  // namespace lumarrow
