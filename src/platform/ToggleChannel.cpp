#include "platform/ToggleChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Paths.h"

namespace platform {

namespace {

std::string FifoPath(const std::string& name) {
    std::string dir = RuntimeDirectory();
    return dir.empty() ? std::string() : dir + "/" + name + ".toggle";
}

}  // namespace

ToggleListener::~ToggleListener() { Stop(); }

bool ToggleListener::Start(const std::string& name, std::function<void()> onToggle) {
    path_ = FifoPath(name);
    if (path_.empty()) return false;
    // A FIFO left by an instance that did not end cleanly is taken over: the
    // instance lock says that no other instance runs.
    struct stat info {};
    if (lstat(path_.c_str(), &info) == 0 && (!S_ISFIFO(info.st_mode) || info.st_uid != geteuid()))
        return false;
    if (mkfifo(path_.c_str(), 0600) != 0 && errno != EEXIST) return false;
    // Read and write, so the FIFO never reports end of file between writers.
    fifo_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fifo_ < 0) return false;
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        close(fifo_);
        fifo_ = -1;
        return false;
    }
    thread_ = std::thread([this, onToggle = std::move(onToggle)] {
        pollfd fds[2] = {{fifo_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            char buffer[64];
            ssize_t got = read(fifo_, buffer, sizeof buffer);
            for (ssize_t i = 0; i < got; ++i)
                if (buffer[i] == 't') onToggle();
        }
    });
    return true;
}

void ToggleListener::Stop() {
    if (thread_.joinable()) {
        char stop = 's';
        (void)!write(wake_[1], &stop, 1);
        thread_.join();
    }
    for (int* fd : {&fifo_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    if (!path_.empty()) unlink(path_.c_str());
    path_.clear();
}

bool RequestToggle(const std::string& name, std::string* why) {
    std::string path = FifoPath(name);
    if (path.empty()) {
        *why = "no runtime folder";
        return false;
    }
    // Without a reader the open fails with ENXIO: no instance runs.
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *why = "no running instance (" + std::string(std::strerror(errno)) + ")";
        return false;
    }
    struct stat info {};
    bool ours = fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode) && info.st_uid == geteuid();
    bool sent = ours && write(fd, "t", 1) == 1;
    close(fd);
    if (!sent) *why = ours ? "cannot write to the running instance" : path + " is not ours";
    return sent;
}

}  // namespace platform
