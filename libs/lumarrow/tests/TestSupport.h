// Helpers of the library's tests: Base64 decoding, image decoding and a
// one-shot HTTP server on the loopback interface. Temporary folders and free
// ports come from the tests' shared support (tests/support), included here.
#pragma once

#include <atomic>
#include <chrono>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/Ports.h"
#include "support/TempDir.h"

namespace lumarrow_test {

std::vector<unsigned char> DecodeBase64(const std::string& text);

// How DecodeImage gives the pixels: as BGR, or with the channels of the
// file (grey stays grey).
enum ImageChannels { kColour = 1, kUnchanged = -1 };

// Decodes JPEG (TurboJPEG), PNG (libpng) or BMP bytes; empty on failure.
cv::Mat DecodeImage(const std::vector<unsigned char>& bytes, int flags = kColour);
cv::Mat ReadImage(const std::string& path, int flags = kColour);

// Encodes 8-bit BGR or grey pixels as "jpg" (at `quality`), "png" or "bmp".
std::vector<unsigned char> EncodeImage(const std::string& extension, const cv::Mat& image,
                                       int quality = 95);
bool WriteImage(const std::string& path, const cv::Mat& image, int quality = 95);

std::vector<unsigned char> ReadBytes(const std::string& path);
std::string ReadText(const std::string& path);

// Accepts one connection on 127.0.0.1, reads one HTTP request, answers with
// `status` and `body` (or never answers when `answer` is false).
class OneShotHttpServer {
  public:
    OneShotHttpServer(int status, std::string body, bool answer = true);
    ~OneShotHttpServer();
    int port() const { return listener_.port(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/upload"; }
    // The request as received; valid after the upload call returned.
    std::string Request();

  private:
    void Serve();
    torvane_test::LoopbackListener listener_;
    int status_;
    std::string body_;
    bool answer_;
    std::string request_;
    std::atomic<bool> done_{false};
    int wakeup_[2] = {-1, -1};
    std::thread thread_;
};

// Waits until `done()` holds; false after a minute, which only guards
// against a hang.
template <typename Done>
bool WaitUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace lumarrow_test
