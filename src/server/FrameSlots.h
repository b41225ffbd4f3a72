// The prepared video-frame messages of one connection, reused frame after frame.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "server/ServerTypes.h"

namespace server {

// The video frames in flight to one connection. A frame is framed once into
// a prepared message (the wire bytes of a plain send, without its copies and
// its UTF-8 scan of every byte) and the few messages are reused. A slot is
// busy from Acquire until the connection lets go of the message after
// writing it. With every slot busy the page is behind: the next frame waits
// a moment for a slot, so that a camera at full speed goes at the page's pace
// instead of making frames only to drop them, and is dropped when none frees
// (a page that stopped reading), never queued.
class FrameSlots : public std::enable_shared_from_this<FrameSlots> {
  public:
    // At most this many frames are queued or being written per connection.
    static constexpr std::size_t kSlots = 3;
    // How long a frame waits for a busy slot: far longer than writing one
    // frame to a reading page takes, short against a camera's frame time.
    static constexpr std::chrono::milliseconds kWaitForSlot{10};

    // A message free for the next frame, or null when no slot frees within
    // kWaitForSlot. The slot is free again once the returned pointer and
    // every copy of it (the connection's) are gone. \context any thread
    MessagePtr Acquire(const CommandServerType::connection_ptr& con, std::size_t size) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::size_t index = kSlots;
        auto free = [&] {
            for (index = 0; index < kSlots && busy_[index];) ++index;
            return index < kSlots;
        };
        if (!released_.wait_for(lock, kWaitForSlot, free)) return nullptr;
        busy_[index] = true;
        MessagePtr& slot = slots_[index];
        if (!slot) slot = con->get_message(websocketpp::frame::opcode::text, size);
        std::shared_ptr<FrameSlots> self = shared_from_this();
        return MessagePtr(slot.get(),
                          [self, kept = slot, index](BoundedMessage*) { self->Release(index); });
    }

  private:
    void Release(std::size_t index) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_[index] = false;
        }
        released_.notify_one();
    }

    std::mutex mutex_;
    std::condition_variable released_;
    std::array<MessagePtr, kSlots> slots_;
    std::array<bool, kSlots> busy_{};
};

}  // namespace server
