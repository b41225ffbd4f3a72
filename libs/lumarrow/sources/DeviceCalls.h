// The system calls a V4L2 camera needs, behind one small interface, so that
// the camera code can run against a fake kernel in tests.
//
// \context Any thread; implementations are thread-safe.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cerrno>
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
