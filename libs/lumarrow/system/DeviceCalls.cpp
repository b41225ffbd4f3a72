/*
 * Implements the device-call interface by forwarding each method straight to the kernel call of
 * the same name. It also keeps a process-wide pointer that lets tests put their own implementation
 * in place. TheDeviceCalls reads that pointer on every call, so a replacement set through
 * UseDeviceCalls applies to later calls.
 */
#include "system/DeviceCalls.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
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
    Clock::time_point Now() override { return Clock::now(); }
    int OpenUevents() override {
        // udevd's control socket: without it nobody sends on udev's group.
        if (::access("/run/udev/control", F_OK) != 0) return -1;
        // The socket is non-blocking so ReceiveUevent never waits, and close-on-exec so it does
        // not pass into child processes.
        const int fd =
            ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
        if (fd < 0) return -1;
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = kUdevGroup;
        // SO_PASSCRED makes each received message carry the sender's credentials, which
        // ReceiveUevent checks for root.
        const int on = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
            // close may overwrite errno, so the setsockopt or bind error is saved and restored for
            // the caller.
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        return fd;
    }
    ssize_t ReceiveUevent(int fd, char* buffer, std::size_t size) override {
        // Any program may send to this group: only root's messages (udevd)
        // count, and a message cut short is dropped.
        iovec part{buffer, size};
        // This buffer has room for one credentials record. MSG_TRUNC in msg_flags then marks a
        // message longer than `size`.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        sockaddr_nl from{};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t length = ::recvmsg(fd, &message, MSG_DONTWAIT);
        if (length < 0) return -1;
        const cmsghdr* header = CMSG_FIRSTHDR(&message);
        const bool fromRoot = header != nullptr && header->cmsg_level == SOL_SOCKET &&
                              header->cmsg_type == SCM_CREDENTIALS &&
                              reinterpret_cast<const ucred*>(CMSG_DATA(header))->uid == 0;
        if (!fromRoot || (message.msg_flags & MSG_TRUNC)) return 0;  // dropped
        return length;
    }

  private:
    static constexpr unsigned kUdevGroup = 2;  // the kernel's own messages are group 1
};

// Null stands for the system calls. The pointer is atomic so that other threads see a test's swap.
std::atomic<DeviceCalls*> chosen{nullptr};

}  // namespace

DeviceCalls& SystemDeviceCalls() {
    // Built once, on first use; the initialisation of a local static is thread-safe.
    static SystemCalls calls;
    return calls;
}

DeviceCalls& TheDeviceCalls() {
    DeviceCalls* calls = chosen.load();
    return calls ? *calls : SystemDeviceCalls();
}

void UseDeviceCalls(DeviceCalls* calls) { chosen.store(calls); }

}  // namespace lumarrow
