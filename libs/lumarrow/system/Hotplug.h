// Hot-plug through udev: the messages udevd multicasts on its netlink group
// once it has finished with a device (its rules have run, the node has its
// owner and mode), read through DeviceCalls so that tests inject their own.
// Any part of the library subscribes to a subsystem: the cameras to
// "video4linux", a serial reader to "tty".
//
// The listener has no thread and never wakes by itself: its owner calls
// Dispatch when it wants to know (before a camera listing, say), or polls
// fd() in a loop of its own. Without udevd (no socket) Listening() is false
// and callers fall back to looking for themselves.
//
// \context Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "system/DeviceCalls.h"

namespace lumarrow {

struct DeviceEvent {
    // add, remove, change, bind, unbind; "lost" when the socket overflowed
    // and messages were lost: a subscriber then looks for itself.
    std::string action;
    std::string subsystem;  // video4linux, tty, ...
    std::string devname;    // the node, e.g. /dev/video0; empty for devices without one
    std::string devpath;    // the sysfs path below /sys
};

// Reads one message as udevd sends it: the "libudev" header (magic
// 0xfeedcafe, network order) and the NUL-separated KEY=value properties it
// points to. False for anything else (the kernel's own messages included).
bool ParseUdevMessage(const char* data, std::size_t size, DeviceEvent& out);

class HotplugListener {
  public:
    using Handler = std::function<void(const DeviceEvent&)>;

    explicit HotplugListener(DeviceCalls& calls);
    ~HotplugListener();
    HotplugListener(const HotplugListener&) = delete;
    HotplugListener& operator=(const HotplugListener&) = delete;

    // True while udev's messages come in; false when there is no socket.
    bool Listening() const;
    // The socket, readable while messages wait (for a caller's own poll);
    // -1 when not listening.
    int fd() const { return fd_; }

    // `handler` gets the events of `subsystem` from the next Dispatch on;
    // the number returned takes it off again. Handlers run on the thread
    // that calls Dispatch, without the listener's lock held.
    int Subscribe(const std::string& subsystem, Handler handler);
    void Unsubscribe(int id);

    // Reads every message waiting, without blocking, and hands each to its
    // subscribers. The number of events read.
    int Dispatch();

  private:
    struct Subscription {
        std::string subsystem;
        Handler handler;
    };

    DeviceCalls& calls_;
    int fd_ = -1;
    mutable std::mutex mutex_;
    std::map<int, Subscription> subscriptions_;
    int nextId_ = 1;
};

// The library's one listener, on the library's device calls, made on first
// use (TheDeviceCalls() must be in place by then).
HotplugListener& TheHotplugListener();

}  // namespace lumarrow
