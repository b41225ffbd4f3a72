#include "platform/MessageQueue.h"

namespace platform {

bool MessageQueue::Post(UINT message, WPARAM wParam, LPARAM lParam) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || messages_.size() >= limit_) return false;
        messages_.push_back(Message{message, wParam, lParam});
    }
    ready_.notify_one();
    return true;
}

bool MessageQueue::Full() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size() >= limit_;
}

bool MessageQueue::PostAlways(UINT message, WPARAM wParam, LPARAM lParam) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return false;
        messages_.push_back(Message{message, wParam, lParam});
    }
    ready_.notify_one();
    return true;
}

bool MessageQueue::Get(Message& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !messages_.empty(); });
    if (closed_) return false;
    out = messages_.front();
    messages_.pop_front();
    return true;
}

std::vector<Message> MessageQueue::Close() {
    std::vector<Message> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        left.assign(messages_.begin(), messages_.end());
        messages_.clear();
    }
    ready_.notify_all();
    return left;
}

}  // namespace platform
