// The identity-card reader's own thread. A card read waits on the reader's
// module for up to several seconds; on this thread it holds up neither the
// request loop's other requests (a capture) nor the video. The reader is one
// device: reads run one at a time, in the order they came.
//
// The program may end while a read waits on the module. The read is then
// abandoned: its job learns it from `BeginReply` and returns without a reply,
// and the thread is left to finish on its own (the card library's objects
// live to the end of the process), so that ending never waits for a module.
#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace handlers {

class CardThread {
  public:
    struct State;

    // What a job is handed: the way to ask whether it may still reply, and
    // to keep the next job waiting. Lives on the card thread only.
    class Job {
      public:
        explicit Job(std::shared_ptr<State> state) : state_(std::move(state)) {}
        // Called once the job's wait on the device is over: true when the
        // program still runs, and it stays running until `EndReply`; false
        // when it is ending (the job then returns at once, touching nothing
        // but what it owns).
        bool BeginReply();
        void EndReply();
        // The next job waits until the token returned is destroyed (a job
        // whose work goes on elsewhere with the card's files).
        std::shared_ptr<void> HoldNext();

      private:
        std::shared_ptr<State> state_;
    };

    using Work = std::function<void(Job& job)>;

    CardThread();
    ~CardThread();
    CardThread(const CardThread&) = delete;
    CardThread& operator=(const CardThread&) = delete;

    // Queues `work` behind the jobs before it; false once stopped. The
    // thread starts with the first job, so that it inherits the signal mask
    // the program sets up after the request loop exists. \context the GUI
    // thread
    bool Post(Work work);

    // Drops the jobs still waiting, waits for a job that is replying, and
    // ends the thread; a job still waiting on the device is abandoned.
    // \context the GUI thread
    void Stop();

  private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// A job's reply section: `Begun()` is false when the program is ending.
class CardReplyScope {
  public:
    explicit CardReplyScope(CardThread::Job& job) : job_(job), begun_(job.BeginReply()) {}
    ~CardReplyScope() {
        if (begun_) job_.EndReply();
    }
    CardReplyScope(const CardReplyScope&) = delete;
    CardReplyScope& operator=(const CardReplyScope&) = delete;
    bool Begun() const { return begun_; }

  private:
    CardThread::Job& job_;
    bool begun_;
};

}  // namespace handlers
