/*
 * Helpers for the library's tests. Images are decoded by their first bytes: JPEG goes to
 * TurboJPEG, PNG to libpng, and anything else to the library's own BMP decoder; encoding goes
 * through the library's EncodeImage. OneShotHttpServer runs Serve on its own thread from
 * construction. A pipe lets the destructor wake that thread out of any poll, stop it, and join it.
 */
#include "TestSupport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <stdexcept>

#include "Bmp.h"
#include "Image.h"
#include "png.h"
#include "turbojpeg.h"

namespace lumarrow_test {

// Strict decoding: the length must be a multiple of four, and '=' may appear only as the third or
// fourth character of the last group. Any other character makes the whole result empty, which is
// the same as decoding an empty text. For example, "TWE=" gives the sextets 19, 22, 4 and 0 with
// one pad, which is the two bytes "Ma".
std::vector<unsigned char> DecodeBase64(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<unsigned char> out;
    if (text.size() % 4 != 0) return out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            // A '=' anywhere else reaches value() and returns -1, so "A=B=" is rejected. A normal
            // character after a pad is rejected through pad, as in "AB=C".
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
            } else {
                v[k] = value(c);
                if (v[k] < 0 || pad) return {};
            }
        }
        // Joins four 6-bit values into 24 bits, taking the most significant byte first. Each pad
        // drops one trailing byte.
        unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<unsigned char>(n >> 16));
        if (pad < 2) out.push_back(static_cast<unsigned char>(n >> 8));
        if (pad < 1) out.push_back(static_cast<unsigned char>(n));
    }
    return out;
}

namespace {

// Reads the header first to size the matrix, then decompresses straight into it, using its step as
// the row pitch. Grey is kept only for kUnchanged on a greyscale JPEG; otherwise TurboJPEG
// converts to BGR. On failure the result is empty, and the handle is destroyed on every path.
cv::Mat DecodeJpeg(const std::vector<unsigned char>& bytes, bool unchanged) {
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    cv::Mat out;
    if (tjDecompressHeader3(handle, bytes.data(), bytes.size(), &width, &height, &subsampling,
                            &colorspace) == 0) {
        const bool grey = unchanged && colorspace == TJCS_GRAY;
        out.create(height, width, grey ? CV_8UC1 : CV_8UC3);
        if (tjDecompress2(handle, bytes.data(), bytes.size(), out.data, width,
                          static_cast<int>(out.step), height, grey ? TJPF_GRAY : TJPF_BGR, 0) != 0)
            out.release();
    }
    tjDestroy(handle);
    return out;
}

// Uses libpng's simplified API. Setting format after the header has been read asks libpng to
// convert to that layout. A PNG without the colour flag stays grey only for kUnchanged; otherwise
// it becomes 8-bit BGR.
cv::Mat DecodePng(const std::vector<unsigned char>& bytes, bool unchanged) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
    const bool grey = unchanged && (image.format & PNG_FORMAT_FLAG_COLOR) == 0;
    image.format = grey ? PNG_FORMAT_GRAY : PNG_FORMAT_BGR;
    cv::Mat out(static_cast<int>(image.height), static_cast<int>(image.width),
                grey ? CV_8UC1 : CV_8UC3);
    if (!png_image_finish_read(&image, nullptr, out.data, static_cast<png_int_32>(out.step),
                               nullptr)) {
        png_image_free(&image);
        return {};
    }
    return out;
}

}  // namespace

// Any flags value other than kUnchanged gives BGR. Input starting with the JPEG start marker FF D8
// goes to TurboJPEG, and input with the 8-byte PNG signature goes to libpng. Everything else is
// tried as BMP, and the result is empty if none of them decodes it.
cv::Mat DecodeImage(const std::vector<unsigned char>& bytes, int flags) {
    const bool unchanged = flags == kUnchanged;
    if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8)
        return DecodeJpeg(bytes, unchanged);
    if (bytes.size() >= 8 && png_sig_cmp(bytes.data(), 0, 8) == 0)
        return DecodePng(bytes, unchanged);
    cv::Mat out;
    if (images::DecodeBmp(bytes.data(), bytes.size(), false, out)) return out;
    return {};
}

std::vector<unsigned char> EncodeImage(const std::string& extension, const cv::Mat& image,
                                       int quality) {
    std::vector<unsigned char> bytes;
    images::EncodeImage(extension, image, bytes, quality);
    return bytes;
}

// The extension is the text after the last dot, lowercased, so "out.PNG" encodes as "png". A path
// without a dot, or an image the encoder gives no bytes for, returns false without writing
// anything.
bool WriteImage(const std::string& path, const cv::Mat& image, int quality) {
    const std::string::size_type dot = path.rfind('.');
    if (dot == std::string::npos) return false;
    std::string extension = path.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::vector<unsigned char> bytes = EncodeImage(extension, image, quality);
    if (bytes.empty()) return false;
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // The flush result reports write errors as well as a file that could not be opened.
    return static_cast<bool>(file.flush());
}

cv::Mat ReadImage(const std::string& path, int flags) {
    return DecodeImage(ReadBytes(path), flags);
}

// A missing or unreadable file gives an empty vector.
std::vector<unsigned char> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The pipe must exist before the thread starts, because Serve polls its read end from the
// beginning.
OneShotHttpServer::OneShotHttpServer(int status, std::string body, bool answer)
    : listener_(4), status_(status), body_(std::move(body)), answer_(answer) {
    if (::pipe(wakeup_) != 0) throw std::runtime_error("cannot start the test server");
    thread_ = std::thread(&OneShotHttpServer::Serve, this);
}

// The byte wakes Serve wherever it waits: before accept, while reading, or in the never-answer
// wait. Joining before closing the pipe keeps Serve from polling a closed descriptor.
OneShotHttpServer::~OneShotHttpServer() {
    char stop = 1;
    (void)!::write(wakeup_[1], &stop, 1);
    thread_.join();
    ::close(wakeup_[0]);
    ::close(wakeup_[1]);
}

std::string OneShotHttpServer::Request() { return request_; }

void OneShotHttpServer::Serve() {
    // Waits for a connection or the stop signal, whichever comes first.
    auto wait = [this](int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeup_[0], POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0) {
        }
        return (fds[0].revents & (POLLIN | POLLHUP)) != 0 && (fds[1].revents & POLLIN) == 0;
    };
    if (!wait(listener_.fd())) return;
    // CLOEXEC keeps the accepted socket out of any process the code under test runs.
    int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::string data;
    std::size_t needed = std::string::npos;
    char buffer[65536];
    // Reads until the headers end and then Content-Length more bytes. If the blank line ends at
    // 100 and Content-Length is 20, needed is 100 + 4 + 20 = 124. A closed peer, an error or a
    // stop ends the loop early.
    while (needed == std::string::npos || data.size() < needed) {
        if (!wait(client)) break;
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        std::size_t end = data.find("\r\n\r\n");
        if (needed == std::string::npos && end != std::string::npos) {
            std::size_t length = 0;
            std::string head = data.substr(0, end);
            // Lowercased so the header name matches in any case; 15 is the length of
            // "content-length:". Without the header, length stays 0 and the request ends at the
            // blank line.
            for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::size_t at = head.find("content-length:");
            if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
            needed = end + 4 + length;
        }
    }
    request_ = data;
    if (answer_) {
        std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                            " X\r\nContent-Length: " + std::to_string(body_.size()) +
                            "\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + body_;
        (void)!::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    } else {
        // Holds the connection open without answering, so the client waits, until the destructor
        // writes to the pipe.
        wait(-1);  // until the test ends
    }
    ::close(client);
}

}  // namespace lumarrow_test
