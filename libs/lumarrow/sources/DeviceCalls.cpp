#include "sources/DeviceCalls.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace lumarrow {
namespace {

class SystemCalls : public DeviceCalls {
  public:
    int Open(const char* path, int flags) override { return ::open(path, flags); }
    int Close(int fd) override { return ::close(fd); }
    int Ioctl(int fd, unsigned long request, void* arg) override {
        return ::ioctl(fd, request, arg);
    }
    void* Mmap(std::size_t length, int prot, int flags, int fd, off_t offset) override {
        return ::mmap(nullptr, length, prot, flags, fd, offset);
    }
    int Munmap(void* address, std::size_t length) override { return ::munmap(address, length); }
    int Poll(pollfd* fds, nfds_t count, int timeoutMs) override {
        return ::poll(fds, count, timeoutMs);
    }
};

std::atomic<DeviceCalls*> chosen{nullptr};

}  // namespace

DeviceCalls& SystemDeviceCalls() {
    static SystemCalls calls;
    return calls;
}

DeviceCalls& TheDeviceCalls() {
    DeviceCalls* calls = chosen.load();
    return calls ? *calls : SystemDeviceCalls();
}

void UseDeviceCalls(DeviceCalls* calls) { chosen.store(calls); }

}  // namespace lumarrow
