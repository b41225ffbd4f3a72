#include "idcard/reader/SerialLink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace lumarrow {
namespace {

class SteadyClock : public Clock {
  public:
    std::int64_t NowMs() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

speed_t SpeedOf(int baud) {
    switch (baud) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        default:
            return B0;
    }
}

class SerialPort : public ByteLink {
  public:
    explicit SerialPort(int fd) : fd_(fd) {}
    ~SerialPort() override {
        // The exclusive mark belongs to the terminal, which may outlive this
        // descriptor (a pseudo-terminal lives on with its master).
        ioctl(fd_, TIOCNXCL);
        close(fd_);
    }

    bool Write(const std::uint8_t* data, std::size_t size) override {
        while (size > 0) {
            ssize_t n = write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                pollfd p{fd_, POLLOUT, 0};
                if (poll(&p, 1, 1000) <= 0) return false;
                continue;
            }
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    long Read(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) override {
        pollfd p{fd_, POLLIN, 0};
        int ready;
        do ready = poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
        while (ready < 0 && errno == EINTR);
        if (ready < 0) return -1;
        if (ready == 0) return 0;
        // A port that went away reports a hang-up or an error, then reads fail.
        ssize_t n;
        do n = read(fd_, buffer, capacity);
        while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EAGAIN) return 0;
        if (n <= 0) return -1;  // 0 after POLLHUP: the device is gone
        return n;
    }

    void Discard() override { tcflush(fd_, TCIFLUSH); }

  private:
    int fd_;
};

SerialOpenResult Failure(int error, std::string why) {
    SerialOpenResult result;
    result.error = error;
    result.why = std::move(why);
    return result;
}

}  // namespace

Clock& SystemClock() {
    static SteadyClock clock;
    return clock;
}

bool IsSupportedBaud(int baud) { return SpeedOf(baud) != B0; }

SerialOpenResult OpenSerialPort(const std::string& path, int baud) {
    // O_NONBLOCK: a port without carrier must not block the open; reads wait
    // in poll instead.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Failure(errno, std::strerror(errno));
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        int error = errno;
        close(fd);
        return Failure(error, "not a serial port");
    }
    // Exclusive before anything is written: a second opener (another program
    // probing ports, a modem manager) gets EBUSY.
    if (ioctl(fd, TIOCEXCL) != 0) {
        int error = errno;
        close(fd);
        return Failure(error,
                       std::string("cannot take the port exclusively: ") + std::strerror(error));
    }
    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    speed_t speed = SpeedOf(baud);
    if (speed == B0 || cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 ||
        tcsetattr(fd, TCSANOW, &tio) != 0) {
        int error = speed == B0 ? EINVAL : errno;
        close(fd);
        return Failure(error,
                       "cannot set " + std::to_string(baud) + " 8N1: " + std::strerror(error));
    }
    tcflush(fd, TCIOFLUSH);
    SerialOpenResult result;
    result.link = std::make_unique<SerialPort>(fd);
    return result;
}

}  // namespace lumarrow
