// A WebSocket page that only watches video: connects to Torvane, asks for
// camera 0's live video and reads frames as fast as the socket delivers them.
// Prints the frames and bytes it received in the measured window.
//
//   video_client <port> <seconds>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

// Reads frames off the stream without copying their payloads.
class FrameReader {
  public:
    explicit FrameReader(int fd) : fd_(fd), buffer_(4 << 20) {}

    // Reads once; counts every video frame that completes.
    void ReadSome(long& frames, long long& bytes) {
        ssize_t n = recv(fd_, buffer_.data(), buffer_.size(), 0);
        if (n <= 0) std::exit(3);
        bytes += n;
        for (std::size_t pos = 0; pos < static_cast<std::size_t>(n);) {
            if (remaining_ > 0) {
                std::size_t take = std::min<std::size_t>(remaining_, n - pos);
                if (!prefixKnown_) CheckPrefix(pos, take);
                remaining_ -= take;
                pos += take;
                if (remaining_ == 0 && isFrame_) ++frames;
                continue;
            }
            header_ += static_cast<char>(buffer_[pos++]);
            ParseHeader();
        }
    }

  private:
    void CheckPrefix(std::size_t pos, std::size_t take) {
        for (std::size_t i = 0; i < take && prefix_.size() < 3; ++i)
            prefix_ += static_cast<char>(buffer_[pos + i]);
        if (prefix_.size() == 3 || take == remaining_) {
            prefixKnown_ = true;
            isFrame_ = prefix_ == "$*$";
        }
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
        prefixKnown_ = length == 0;
        isFrame_ = false;
    }

    int fd_;
    std::vector<unsigned char> buffer_;
    std::string header_;
    std::uint64_t remaining_ = 0;
    std::string prefix_;
    bool prefixKnown_ = true;
    bool isFrame_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: video_client <port> <seconds>\n");
        return 1;
    }
    int fd = Connect(std::atoi(argv[1]));
    double seconds = std::atof(argv[2]);
    SendAll(fd, ClientFrame("{\"func\":\"InitCamLib\"}"));
    SendAll(fd, ClientFrame("{\"func\":\"StartPreview\",\"index\":0}"));
    FrameReader reader(fd);
    long frames = 0;
    long long bytes = 0;
    // One second to get going, then the measured window.
    using Clock = std::chrono::steady_clock;
    auto warm = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < warm) reader.ReadSome(frames, bytes);
    frames = 0;
    bytes = 0;
    std::printf("start\n");
    std::fflush(stdout);
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) reader.ReadSome(frames, bytes);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("frames %ld bytes %lld seconds %.3f\n", frames, bytes, elapsed);
    close(fd);
    return 0;
}
