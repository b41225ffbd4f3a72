// The dialog's message queue: a thread-safe FIFO of window messages. Any
// thread posts; the GUI thread takes them one at a time.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/Types.h"

namespace platform {

struct Message {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

class MessageQueue {
  public:
    // At most `limit` messages wait at a time for Post; PostAlways ignores
    // the limit (closing and termination must always get through).
    explicit MessageQueue(std::size_t limit = 1024) : limit_(limit) {}

    // False once the queue is closed (the window is gone) or while `limit`
    // messages wait; the message is then not queued.
    bool Post(UINT message, WPARAM wParam, LPARAM lParam);
    bool PostAlways(UINT message, WPARAM wParam, LPARAM lParam);

    // True while `limit` messages wait.
    bool Full();

    // Waits for the next message; false once the queue is closed.
    bool Get(Message& out);

    // Refuses every later post and returns the messages still waiting, for
    // the owner to release what they carry.
    std::vector<Message> Close();

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Message> messages_;
    bool closed_ = false;
    const std::size_t limit_;
};

}  // namespace platform
