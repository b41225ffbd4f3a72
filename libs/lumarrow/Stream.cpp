#include "Stream.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "LogTopics.h"
#include "torvane/common/Printf.h"

namespace lumarrow {

bool Stream::Start(int fps, std::function<void()> step) {
    std::thread ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (thread_.joinable() && !stopping_) return false;
        ended = std::move(thread_);
    }
    // A stream that was stopped from its own step has ended or ends now.
    if (ended.joinable()) ended.join();
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
    step_ = std::move(step);
    thread_ = std::thread(&Stream::Run, this, fps);
    return true;
}

bool Stream::Stop() {
    std::thread ending;
    bool wasRunning = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable()) return false;
        wasRunning = !stopping_;
        stopping_ = true;
        // Stopped from its own step (a callback that closes its camera, or
        // exit() on this thread): the loop ends after this step, and the
        // next Start or Stop from another thread joins it.
        if (thread_.get_id() == std::this_thread::get_id()) return wasRunning;
        ending = std::move(thread_);
    }
    wake_.notify_all();
    ending.join();
    return wasRunning;
}

bool Stream::Running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_.joinable() && !stopping_;
}

// \context the stream thread.
void Stream::Run(int fps) {
    using Clock = std::chrono::steady_clock;
    const Clock::duration period =
        fps > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / fps
                : Clock::duration::zero();
    Clock::time_point due = Clock::now();
    for (;;) {
        bool failed = false;
        try {
            step_();
        } catch (const std::exception& e) {
            common::Log(kCameraLog) << "libLumarrow: frame failed: " << e.what();
            failed = true;
        } catch (...) {
            failed = true;
        }
        // A failing source is retried a few times a second, not in a spin.
        Clock::duration wait = failed ? std::chrono::milliseconds(200) : period;
        due += wait;
        const Clock::time_point now = Clock::now();
        if (due < now - wait) due = now;  // fell behind: skip, do not catch up
        std::unique_lock<std::mutex> lock(mutex_);
        if (wait == Clock::duration::zero()) {
            if (stopping_) return;
            continue;
        }
        if (wake_.wait_until(lock, due, [this] { return stopping_; })) return;
    }
}

}  // namespace lumarrow
