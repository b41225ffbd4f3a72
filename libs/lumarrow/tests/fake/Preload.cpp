// The fake kernel under a whole program: preloaded, it answers open, close,
// ioctl, mmap, munmap and poll for its own device nodes and descriptors and
// hands every other call to the kernel. Test use only.
//
// FAKE_V4L2_ROOT=<folder> switches it on: the fake sysfs tree is made in
// <folder>/sys, the nodes are <folder>/dev/videoN (point LUMARROW_SYSFS and
// LUMARROW_DEV there). One UVC document camera is plugged in; with
// FAKE_V4L2_LOCKED=1 a second one that may not be opened. While the file
// <folder>/unplugged exists the document camera is unplugged; while
// <folder>/stalled exists it streams but sends nothing. FAKE_V4L2_BANDWIDTH=<bytes
// a second> is what the bus carries for the document camera.
//
// FAKE_V4L2_CPU_FILE=<file> has it account for its own cost, so that a
// benchmark can take it off the program's: the thread CPU time spent inside
// the fake's calls (filling frames included) and the number of calls it
// handed to the kernel. The watcher thread rewrites the file about four times
// a second as "<ns inside the fake> <calls passed on>".
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "FakeKernel.h"

namespace {

fake_v4l2::FakeKernel* kernel = nullptr;  // left to the end of the process on purpose

// The fake's own cost, kept only when FAKE_V4L2_CPU_FILE names a file.
bool accounting = false;
std::atomic<std::uint64_t> fakeCpuNs{0};
std::atomic<std::uint64_t> passedOn{0};

std::uint64_t ThreadCpuNs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec);
}

// Adds the calling thread's CPU time from construction to destruction.
class FakeCpu {
  public:
    FakeCpu() : start_(accounting ? ThreadCpuNs() : 0) {}
    ~FakeCpu() {
        if (accounting) fakeCpuNs.fetch_add(ThreadCpuNs() - start_, std::memory_order_relaxed);
    }
    FakeCpu(const FakeCpu&) = delete;
    FakeCpu& operator=(const FakeCpu&) = delete;

  private:
    std::uint64_t start_;
};

void CountPassedOn() {
    if (accounting) passedOn.fetch_add(1, std::memory_order_relaxed);
}

// Whole-file replace, so that a reader never sees half a line.
void WriteCost(const std::string& file) {
    const std::string fresh = file + ".new";
    if (std::FILE* out = std::fopen(fresh.c_str(), "w")) {
        std::fprintf(out, "%llu %llu\n",
                     static_cast<unsigned long long>(fakeCpuNs.load(std::memory_order_relaxed)),
                     static_cast<unsigned long long>(passedOn.load(std::memory_order_relaxed)));
        std::fclose(out);
        std::rename(fresh.c_str(), file.c_str());
    }
}

// Follows the unplug marker: woken by inotify when a file in its folder
// comes or goes (a look every 20 ms where inotify is not to be had), and
// every 250 ms for the cost file while accounting.
void WatchUnplugMarker(std::string folder, std::string costFile) {
    const std::string marker = folder + "/unplugged";
    const std::string stallMarker = folder + "/stalled";
    int changes = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (changes >= 0 &&
        ::inotify_add_watch(changes, folder.c_str(),
                            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0) {
        ::syscall(SYS_close, changes);
        changes = -1;
    }
    using Clock = std::chrono::steady_clock;
    const auto costPeriod = std::chrono::milliseconds(250);
    Clock::time_point nextCost = Clock::now();
    bool unplugged = false, stalled = false;
    for (;;) {
        if (!costFile.empty() && Clock::now() >= nextCost) {
            WriteCost(costFile);
            nextCost = Clock::now() + costPeriod;
        }
        struct stat info {};
        const bool wanted = ::stat(marker.c_str(), &info) == 0;
        if (wanted != unplugged) {
            unplugged = wanted;
            if (unplugged)
                kernel->Unplug(0);
            else
                kernel->Replug(0);
        }
        const bool silent = ::stat(stallMarker.c_str(), &info) == 0;
        if (silent != stalled) {
            stalled = silent;
            kernel->Stall(0, stalled);
        }
        if (changes < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        // ppoll, which the shim leaves alone, so that this wait is not
        // counted as one of the program's calls.
        pollfd wait{changes, POLLIN, 0};
        timespec timeout{};
        if (!costFile.empty()) {
            const auto left = std::max(Clock::duration::zero(), nextCost - Clock::now());
            timeout.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        }
        if (::ppoll(&wait, 1, costFile.empty() ? nullptr : &timeout, nullptr) > 0) {
            alignas(inotify_event) char events[4096];
            while (::read(changes, events, sizeof events) > 0) {
            }
        }
    }
}

__attribute__((constructor)) void StartFakeKernel() {
    const char* root = std::getenv("FAKE_V4L2_ROOT");
    if (root == nullptr || *root == '\0') return;
    const std::string folder = root;
    auto* fresh = new fake_v4l2::FakeKernel(folder + "/sys", folder + "/dev");
    fake_v4l2::CameraSpec document = fake_v4l2::UvcDocumentCamera();
    if (const char* bandwidth = std::getenv("FAKE_V4L2_BANDWIDTH"); bandwidth && *bandwidth)
        document.bandwidth = std::strtoull(bandwidth, nullptr, 10);
    fresh->Plug(document);
    if (const char* locked = std::getenv("FAKE_V4L2_LOCKED"); locked && *locked == '1') {
        fake_v4l2::CameraSpec spec = fake_v4l2::UvcDocumentCamera();
        spec.card = "Locked Camera";
        spec.serial = "LOCKED";
        spec.busPosition = "1-4";
        spec.permitted = false;
        fresh->Plug(spec);
    }
    const char* costFile = std::getenv("FAKE_V4L2_CPU_FILE");
    accounting = costFile != nullptr && *costFile != '\0';
    kernel = fresh;
    // The program handles its signals on threads of its own choosing: this
    // one takes none.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread watcher(WatchUnplugMarker, folder, std::string(accounting ? costFile : ""));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_setname_np(watcher.native_handle(), "fake-v4l2");
    watcher.detach();
}

int OpenAny(const char* path, int flags, va_list args) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) mode = va_arg(args, mode_t);
    if (kernel && kernel->OwnsPath(path)) {
        FakeCpu cost;
        return kernel->Open(path, flags);
    }
    CountPassedOn();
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
    if (kernel && kernel->OwnsPath(path)) {
        FakeCpu cost;
        return kernel->Open(path, flags);
    }
    CountPassedOn();
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, 0));
}

int __open64_2(const char* path, int flags) { return __open_2(path, flags); }

int close(int fd) {
    if (kernel && kernel->OwnsFd(fd)) {
        FakeCpu cost;
        return kernel->Close(fd);
    }
    CountPassedOn();
    return static_cast<int>(::syscall(SYS_close, fd));
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (kernel && kernel->OwnsFd(fd)) {
        FakeCpu cost;
        return kernel->Ioctl(fd, request, arg);
    }
    CountPassedOn();
    return static_cast<int>(::syscall(SYS_ioctl, fd, request, arg));
}

void* mmap(void* address, size_t length, int prot, int flags, int fd, off_t offset) {
    if (kernel && fd >= 0 && kernel->OwnsFd(fd)) {
        FakeCpu cost;
        return kernel->Mmap(length, prot, flags, fd, offset);
    }
    CountPassedOn();
    return reinterpret_cast<void*>(::syscall(SYS_mmap, address, length, prot, flags, fd, offset));
}

void* mmap64(void* address, size_t length, int prot, int flags, int fd, off_t offset) {
    return mmap(address, length, prot, flags, fd, offset);
}

int munmap(void* address, size_t length) {
    if (kernel && kernel->OwnsMapping(address)) {
        FakeCpu cost;
        return kernel->Munmap(address, length);
    }
    CountPassedOn();
    return static_cast<int>(::syscall(SYS_munmap, address, length));
}

int poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
    if (kernel)
        for (nfds_t i = 0; i < count; ++i)
            if (kernel->OwnsFd(fds[i].fd)) {
                FakeCpu cost;
                return kernel->Poll(fds, count, timeoutMs);
            }
    CountPassedOn();
    timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    return ::ppoll(fds, count, timeoutMs < 0 ? nullptr : &timeout, nullptr);
}

}  // extern "C"
