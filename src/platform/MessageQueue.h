// A thread-safe FIFO of items of the owner's type (the request loop's
// requests, window events and tasks), held by value. Any thread posts; one
// thread takes them one at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

template <typename Item>
class MessageQueue {
  public:
    // At most `limit` items wait at a time for Post; PostAlways ignores the
    // limit (closing and termination must always get through).
    explicit MessageQueue(std::size_t limit = 1024) : limit_(limit) {}

    // False once the queue is closed (its reader is gone) or while `limit`
    // items wait; the item is then not queued.
    bool Post(Item item) { return Push(std::move(item), true); }
    bool PostAlways(Item item) { return Push(std::move(item), false); }

    // True while `limit` items wait.
    bool Full() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size() >= limit_;
    }

    // Waits for the next item; false once the queue is closed.
    bool Get(Item& out) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
        if (closed_) return false;
        out = std::move(items_.front());
        items_.pop_front();
        return true;
    }

    // Refuses every later post and returns the items still waiting.
    std::vector<Item> Close() {
        std::vector<Item> left;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            for (Item& item : items_) left.push_back(std::move(item));
            items_.clear();
        }
        ready_.notify_all();
        return left;
    }

  private:
    bool Push(Item item, bool bounded) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_ || (bounded && items_.size() >= limit_)) return false;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Item> items_;
    bool closed_ = false;
    const std::size_t limit_;
};

}  // namespace platform
