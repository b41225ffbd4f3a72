// The fake kernel under a whole program: preloaded, it answers open, close,
// ioctl, mmap, munmap and poll for its own device nodes and descriptors and
// hands every other call to the kernel. Test use only.
//
// FAKE_V4L2_ROOT=<folder> switches it on: the fake sysfs tree is made in
// <folder>/sys, the nodes are <folder>/dev/videoN (point LUMARROW_SYSFS and
// LUMARROW_DEV there). One UVC document camera is plugged in; with
// FAKE_V4L2_LOCKED=1 a second one that may not be opened. While the file
// <folder>/unplugged exists the document camera is unplugged.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <thread>

#include "FakeKernel.h"

namespace {

fake_v4l2::FakeKernel* kernel = nullptr;  // left to the end of the process on purpose

void WatchUnplugMarker(std::string marker) {
    bool unplugged = false;
    for (;;) {
        struct stat info {};
        const bool wanted = ::stat(marker.c_str(), &info) == 0;
        if (wanted != unplugged) {
            unplugged = wanted;
            if (unplugged)
                kernel->Unplug(0);
            else
                kernel->Replug(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

__attribute__((constructor)) void StartFakeKernel() {
    const char* root = std::getenv("FAKE_V4L2_ROOT");
    if (root == nullptr || *root == '\0') return;
    const std::string folder = root;
    auto* fresh = new fake_v4l2::FakeKernel(folder + "/sys", folder + "/dev");
    fresh->Plug(fake_v4l2::UvcDocumentCamera());
    if (const char* locked = std::getenv("FAKE_V4L2_LOCKED"); locked && *locked == '1') {
        fake_v4l2::CameraSpec spec = fake_v4l2::UvcDocumentCamera();
        spec.card = "Locked Camera";
        spec.serial = "LOCKED";
        spec.busPosition = "1-4";
        spec.permitted = false;
        fresh->Plug(spec);
    }
    kernel = fresh;
    // The program handles its signals on threads of its own choosing: this
    // one takes none.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread watcher(WatchUnplugMarker, folder + "/unplugged");
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_setname_np(watcher.native_handle(), "fake-v4l2");
    watcher.detach();
}

int OpenAny(const char* path, int flags, va_list args) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) mode = va_arg(args, mode_t);
    if (kernel && kernel->OwnsPath(path)) return kernel->Open(path, flags);
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = OpenAny(path, flags, args);
    va_end(args);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = OpenAny(path, flags, args);
    va_end(args);
    return fd;
}

int __open_2(const char* path, int flags) {
    if (kernel && kernel->OwnsPath(path)) return kernel->Open(path, flags);
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, 0));
}

int __open64_2(const char* path, int flags) { return __open_2(path, flags); }

int close(int fd) {
    if (kernel && kernel->OwnsFd(fd)) return kernel->Close(fd);
    return static_cast<int>(::syscall(SYS_close, fd));
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (kernel && kernel->OwnsFd(fd)) return kernel->Ioctl(fd, request, arg);
    return static_cast<int>(::syscall(SYS_ioctl, fd, request, arg));
}

void* mmap(void* address, size_t length, int prot, int flags, int fd, off_t offset) {
    if (kernel && fd >= 0 && kernel->OwnsFd(fd))
        return kernel->Mmap(length, prot, flags, fd, offset);
    return reinterpret_cast<void*>(::syscall(SYS_mmap, address, length, prot, flags, fd, offset));
}

void* mmap64(void* address, size_t length, int prot, int flags, int fd, off_t offset) {
    return mmap(address, length, prot, flags, fd, offset);
}

int munmap(void* address, size_t length) {
    if (kernel && kernel->OwnsMapping(address)) return kernel->Munmap(address, length);
    return static_cast<int>(::syscall(SYS_munmap, address, length));
}

int poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
    if (kernel)
        for (nfds_t i = 0; i < count; ++i)
            if (kernel->OwnsFd(fds[i].fd)) return kernel->Poll(fds, count, timeoutMs);
    timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    return ::ppoll(fds, count, timeoutMs < 0 ? nullptr : &timeout, nullptr);
}

}  // extern "C"
