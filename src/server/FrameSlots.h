// The prepared video-frame messages of one connection, reused frame after frame.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

#include "server/ServerTypes.h"

// The video frames in flight to one connection. A frame is framed once into
// a prepared message (the wire bytes of a plain send, without its copies and
// its UTF-8 scan of every byte) and the few messages are reused. A slot whose
// message the connection still holds is busy; with every slot busy the page
// is not keeping up, and the newest frame is dropped instead of queued.
class FrameSlots {
  public:
    // At most this many frames are queued or being written per connection.
    static constexpr std::size_t kSlots = 3;

    // A message free for the next frame, or null when every slot is busy.
    MessagePtr Acquire(const CommandServerType::connection_ptr& con, std::size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (MessagePtr& slot : slots_) {
            if (!slot) {
                slot = con->get_message(websocketpp::frame::opcode::text, size);
                return slot;
            }
            if (slot.use_count() == 1) {
                // The connection released it after writing: see its last use.
                std::atomic_thread_fence(std::memory_order_acquire);
                return slot;
            }
        }
        return nullptr;
    }

  private:
    std::mutex mutex_;
    std::array<MessagePtr, kSlots> slots_;
};
