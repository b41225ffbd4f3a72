// A WebSocket page that only watches video: connects to Torvane, asks for
// camera 0's live video and reads frames as fast as the socket delivers them.
// Prints the frames and bytes it received in the measured window and, for
// frames that carry the fake kernel's fill time (a JPEG comment right after
// the SOI: FF FE 00 0E, a 4-byte frame number, 8 bytes of CLOCK_MONOTONIC
// ns), the time from that stamp to the frame's last byte arriving here:
// p50, p99 and max in ms.
//
//   video_client <port> <seconds> [warm-up seconds, default 1] [hold]
//
// With "hold" it keeps the connection after printing until a line (or the
// end) comes on stdin.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void SendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, 0);
        if (n <= 0) std::exit(2);
        sent += static_cast<std::size_t>(n);
    }
}

// A client text frame: masked, as the protocol requires of clients.
std::string ClientFrame(const std::string& text) {
    std::string frame;
    frame += static_cast<char>(0x81);
    frame += static_cast<char>(0x80 | text.size());  // short texts only
    const unsigned char mask[4] = {1, 2, 3, 4};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
    return frame;
}

int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::exit(2);
    SendAll(fd,
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    char c;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (recv(fd, &c, 1, 0) != 1) std::exit(2);
        head += c;
    }
    if (head.find(" 101 ") == std::string::npos) std::exit(2);
    return fd;
}

std::int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The fill time in a frame's first 24 Base64 characters (18 JPEG bytes), or -1.
std::int64_t StampOf(const std::string& text) {
    if (text.size() < 24) return -1;
    unsigned char bytes[18];
    for (std::size_t group = 0; group < 6; ++group) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const int d = Base64Value(text[group * 4 + i]);
            if (d < 0) return -1;
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        bytes[group * 3] = static_cast<unsigned char>(v >> 16);
        bytes[group * 3 + 1] = static_cast<unsigned char>(v >> 8);
        bytes[group * 3 + 2] = static_cast<unsigned char>(v);
    }
    if (bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[2] != 0xFF || bytes[3] != 0xFE ||
        bytes[4] != 0x00 || bytes[5] != 0x0E)
        return -1;
    std::int64_t stamp = 0;
    for (int i = 10; i < 18; ++i) stamp = (stamp << 8) | bytes[i];
    return stamp;
}

// Reads frames off the stream without copying their payloads.
class FrameReader {
  public:
    explicit FrameReader(int fd) : fd_(fd), buffer_(4 << 20) {}

    // Reads once; counts every video frame that completes and keeps the
    // latency of each one that carries a stamp.
    void ReadSome(long& frames, long long& bytes, std::vector<double>& latenciesMs) {
        ssize_t n = recv(fd_, buffer_.data(), buffer_.size(), 0);
        if (n <= 0) std::exit(3);
        const std::int64_t received = MonotonicNs();
        bytes += n;
        for (std::size_t pos = 0; pos < static_cast<std::size_t>(n);) {
            if (remaining_ > 0) {
                std::size_t take = std::min<std::size_t>(remaining_, n - pos);
                if (!prefixKnown_ || (isFrame_ && head_.size() < kHead)) CheckPrefix(pos, take);
                remaining_ -= take;
                pos += take;
                if (remaining_ == 0 && isFrame_) {
                    ++frames;
                    const std::int64_t stamp = StampOf(head_);
                    if (stamp > 0) latenciesMs.push_back((received - stamp) / 1e6);
                }
                continue;
            }
            header_ += static_cast<char>(buffer_[pos++]);
            ParseHeader();
        }
    }

  private:
    // The "$*$" prefix, then the first Base64 characters of a frame.
    void CheckPrefix(std::size_t pos, std::size_t take) {
        std::size_t i = 0;
        for (; i < take && prefix_.size() < 3; ++i) prefix_ += static_cast<char>(buffer_[pos + i]);
        if (!prefixKnown_ && (prefix_.size() == 3 || take == remaining_)) {
            prefixKnown_ = true;
            isFrame_ = prefix_ == "$*$";
        }
        if (!isFrame_) return;
        for (; i < take && head_.size() < kHead; ++i) head_ += static_cast<char>(buffer_[pos + i]);
    }

    void ParseHeader() {
        if (header_.size() < 2) return;
        std::uint64_t length = header_[1] & 0x7F;
        std::size_t need = length == 126 ? 4 : length == 127 ? 10 : 2;
        if (header_.size() < need) return;
        if (length >= 126) {
            length = 0;
            for (std::size_t i = 2; i < need; ++i)
                length = (length << 8) | static_cast<unsigned char>(header_[i]);
        }
        header_.clear();
        remaining_ = length;
        prefix_.clear();
        head_.clear();
        prefixKnown_ = length == 0;
        isFrame_ = false;
    }

    static constexpr std::size_t kHead = 24;

    int fd_;
    std::vector<unsigned char> buffer_;
    std::string header_;
    std::uint64_t remaining_ = 0;
    std::string prefix_;
    std::string head_;  // the frame's first Base64 characters
    bool prefixKnown_ = true;
    bool isFrame_ = false;
};

// Nearest rank: the smallest value at or above `share` of the sorted values.
double Rank(const std::vector<double>& sorted, double share) {
    const std::size_t rank = static_cast<std::size_t>(std::ceil(share * sorted.size()));
    return sorted[std::max<std::size_t>(rank, 1) - 1];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: video_client <port> <seconds> [warm-up seconds] [hold]\n");
        return 1;
    }
    int fd = Connect(std::atoi(argv[1]));
    double seconds = std::atof(argv[2]);
    const double warmSeconds = argc >= 4 ? std::atof(argv[3]) : 1.0;
    const bool hold = argc == 5 && std::string(argv[4]) == "hold";
    SendAll(fd, ClientFrame("{\"func\":\"InitCamLib\"}"));
    SendAll(fd, ClientFrame("{\"func\":\"StartPreview\",\"index\":0}"));
    FrameReader reader(fd);
    long frames = 0;
    long long bytes = 0;
    std::vector<double> latencies;
    latencies.reserve(1 << 16);
    // A moment to get going, then the measured window.
    using Clock = std::chrono::steady_clock;
    auto warm = Clock::now() + std::chrono::duration<double>(warmSeconds);
    while (Clock::now() < warm) reader.ReadSome(frames, bytes, latencies);
    frames = 0;
    bytes = 0;
    latencies.clear();
    std::printf("start\n");
    std::fflush(stdout);
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) reader.ReadSome(frames, bytes, latencies);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("frames %ld bytes %lld seconds %.3f", frames, bytes, elapsed);
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        std::printf(" stamped %zu p50 %.3f p99 %.3f max %.3f", latencies.size(),
                    Rank(latencies, 0.5), Rank(latencies, 0.99), latencies.back());
    }
    std::printf("\n");
    std::fflush(stdout);
    // Connected until told (a line or the end of stdin), so that whoever
    // measures the program sees the same state at both ends of the window.
    char line[16];
    if (hold) (void)!std::fgets(line, sizeof line, stdin);
    close(fd);
    return 0;
}
