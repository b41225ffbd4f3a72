/*
 * Wraps TurboJPEG. JpegEncoder keeps one tjAlloc buffer across calls, and Encode leaves the latest
 * JPEG in buffer_ and size_. JpegDecoder decodes into a caller's Mat as BGR; cv::Mat::create keeps
 * the Mat's memory when the size and type are unchanged. Failures are thrown with TurboJPEG's
 * message for the handle.
 */
#include "Jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace lumarrow {
namespace {

[[noreturn]] void Fail(void* handle, const char* what) {
    throw std::runtime_error(std::string(what) + ": " + tjGetErrorStr2(handle));
}

}  // namespace

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {
    if (handle_ == nullptr) throw std::runtime_error("cannot start the JPEG encoder");
}

JpegEncoder::~JpegEncoder() {
    tjFree(buffer_);
    tjDestroy(handle_);
}

void JpegEncoder::Encode(const cv::Mat& image, int quality) {
    if (image.empty() || image.depth() != CV_8U || (image.channels() != 3 && image.channels() != 1))
        throw std::invalid_argument("the JPEG encoder takes 8-bit BGR or grey images");
    const bool grey = image.channels() == 1;
    const int subsampling = grey ? TJSAMP_GRAY : TJSAMP_420;
    // The worst case for this size, so the encoder never reallocates.
    unsigned long needed = tjBufSize(image.cols, image.rows, subsampling);
    if (needed > capacity_) {
        tjFree(buffer_);
        buffer_ = tjAlloc(static_cast<int>(needed));
        // After a failed allocation the capacity is zero, so the next call allocates again.
        capacity_ = buffer_ ? needed : 0;
        if (buffer_ == nullptr) throw std::bad_alloc();
    }
    unsigned long size = capacity_;
    if (tjCompress2(handle_, image.data, image.cols, static_cast<int>(image.step), image.rows,
                    grey ? TJPF_GRAY : TJPF_BGR, &buffer_, &size, subsampling,
                    std::clamp(quality, 1, 100), TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0)
        Fail(handle_, "JPEG encoding failed");
    size_ = size;
}

JpegDecoder::JpegDecoder() : handle_(tjInitDecompress()) {
    if (handle_ == nullptr) throw std::runtime_error("cannot start the JPEG decoder");
}

JpegDecoder::~JpegDecoder() { tjDestroy(handle_); }

void JpegDecoder::Decode(const unsigned char* data, std::size_t size, cv::Mat& out) {
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle_, data, size, &width, &height, &subsampling, &colorspace) != 0)
        Fail(handle_, "not a JPEG image");
    // The output is always 3-channel, even for a grey JPEG, because decoding asks for TJPF_BGR.
    out.create(height, width, CV_8UC3);
    // Only a fatal error throws. A warning, such as a damaged but decodable image, still leaves
    // its pixels in `out`.
    if (tjDecompress2(handle_, data, size, out.data, width, static_cast<int>(out.step), height,
                      TJPF_BGR, TJFLAG_FASTDCT) != 0 &&
        tjGetErrorCode(handle_) == TJERR_FATAL)
        Fail(handle_, "JPEG decoding failed");
}

bool LooksLikeJpeg(const unsigned char* data, std::size_t size) {
    // A JPEG starts with the SOI marker FF D8, followed by the FF of the next marker.
    return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

}  // namespace lumarrow
