// `torvane --toggle`: a second process asks the running instance to show or
// hide its window, for a desktop's own shortcut settings (on Wayland no
// program may grab a key). The channel is a FIFO in the user's runtime folder
// beside the instance lock, mode 0600; nothing goes over the network.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace platform {

class ToggleListener {
  public:
    ToggleListener() = default;
    ~ToggleListener();
    ToggleListener(const ToggleListener&) = delete;
    ToggleListener& operator=(const ToggleListener&) = delete;

    // Makes the FIFO for the instance `name` and calls `onToggle` for every
    // request on a thread of its own. False when the FIFO cannot be made.
    // \context GUI thread (onToggle: the listener's thread)
    bool Start(const std::string& name, std::function<void()> onToggle);
    // Ends the thread and removes the FIFO. \context GUI thread
    void Stop();

  private:
    std::thread thread_;
    std::string path_;
    int fifo_ = -1;
    int wake_[2] = {-1, -1};
};

// Asks the running instance `name` to toggle its window. False, with the
// reason in *why, when no instance listens.
bool RequestToggle(const std::string& name, std::string* why);

}  // namespace platform
