// The system calls a V4L2 camera needs, behind one small interface, so that
// the camera code can run against a fake kernel in tests: the device calls,
// the clock every device time is read from (a test's fake moves its own),
// and the kernel's hot-plug messages.
//
// \context Any thread; implementations are thread-safe.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>

namespace lumarrow {

class DeviceCalls {
  public:
    virtual ~DeviceCalls() = default;
    // Each behaves as the system call of the same name: -1 (MAP_FAILED for
    // Mmap) and errno on failure.
    virtual int Open(const char* path, int flags) = 0;
    virtual int Close(int fd) = 0;
    virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void* Mmap(std::size_t length, int prot, int flags, int fd, off_t offset) = 0;
    virtual int Munmap(void* address, std::size_t length) = 0;
    virtual int Poll(pollfd* fds, nfds_t count, int timeoutMs) = 0;
    // The owner, group, mode and change time of a node (udev sets them).
    virtual int Stat(const char* path, struct stat* out) { return ::stat(path, out); }

    // The monotonic clock that timeouts, back-offs and the watchdog use.
    using Clock = std::chrono::steady_clock;
    virtual Clock::time_point Now() = 0;

    // A socket that receives the device events udev passes on once it has
    // finished with a device (netlink, udev's multicast group): -1 and errno
    // when there is none (no udevd running, no netlink). ReceiveUevent reads one message
    // without blocking: its length, 0 for a message dropped (not udevd's, or
    // cut short), or -1 with errno (EAGAIN when none waits). The socket is
    // closed with Close.
    virtual int OpenUevents() = 0;
    virtual ssize_t ReceiveUevent(int fd, char* buffer, std::size_t size) = 0;
};

// The calls of the running kernel.
DeviceCalls& SystemDeviceCalls();

// The calls the library uses: the system's unless a test put others in
// place. `calls` must outlive every camera; null restores the system's.
DeviceCalls& TheDeviceCalls();
void UseDeviceCalls(DeviceCalls* calls);

// Retries `call` while it fails with EINTR.
template <typename Call>
auto RetryOnInterrupt(Call call) -> decltype(call()) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) return result;
    }
}

}  // namespace lumarrow
