#include "Jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>

#include "PixelLimit.h"

namespace images {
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
    Reserve(image.cols, image.rows, subsampling);
    unsigned long size = capacity_;
    if (tjCompress2(handle_, image.data, image.cols, static_cast<int>(image.step), image.rows,
                    grey ? TJPF_GRAY : TJPF_BGR, &buffer_, &size, subsampling,
                    std::clamp(quality, 1, 100), TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0)
        Fail(handle_, "JPEG encoding failed");
    size_ = size;
}

void JpegEncoder::Reserve(int width, int height, int subsampling) {
    // The worst case for this size, so the encoder never reallocates.
    unsigned long needed = tjBufSize(width, height, subsampling);
    if (needed > capacity_) {
        tjFree(buffer_);
        buffer_ = tjAlloc(static_cast<int>(needed));
        capacity_ = buffer_ ? needed : 0;
        if (buffer_ == nullptr) throw std::bad_alloc();
    }
}

void JpegEncoder::EncodePlanes(int width, int height, int subsampling, int quality) {
    Reserve(width, height, subsampling);
    const int chromaWidth = tjPlaneWidth(1, width, subsampling);
    const unsigned char* planes[3] = {planes_[0].data(), planes_[1].data(), planes_[2].data()};
    const int strides[3] = {width, chromaWidth, chromaWidth};
    unsigned long size = capacity_;
    if (tjCompressFromYUVPlanes(handle_, planes, width, strides, height, subsampling, &buffer_,
                                &size, std::clamp(quality, 1, 100),
                                TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0)
        Fail(handle_, "JPEG encoding failed");
    size_ = size;
}

void JpegEncoder::EncodeYuyv(const unsigned char* data, int width, int height, int bytesPerLine,
                             int quality) {
    if (width < 2 || height < 1 || bytesPerLine < width * 2)
        throw std::invalid_argument("bad YUYV frame size");
    // Y0 U Y1 V: luma as it is, chroma of each pair of pixels, all rows (4:2:2).
    const int chromaWidth = (width + 1) / 2;
    planes_[0].resize(std::size_t(width) * height);
    planes_[1].resize(std::size_t(chromaWidth) * height);
    planes_[2].resize(std::size_t(chromaWidth) * height);
    for (int row = 0; row < height; ++row) {
        const unsigned char* in = data + std::size_t(row) * bytesPerLine;
        unsigned char* y = planes_[0].data() + std::size_t(row) * width;
        unsigned char* u = planes_[1].data() + std::size_t(row) * chromaWidth;
        unsigned char* v = planes_[2].data() + std::size_t(row) * chromaWidth;
        for (int pair = 0; pair < width / 2; ++pair, in += 4) {
            y[2 * pair] = in[0];
            u[pair] = in[1];
            y[2 * pair + 1] = in[2];
            v[pair] = in[3];
        }
        if (width % 2) {
            y[width - 1] = in[0];
            u[chromaWidth - 1] = in[1];
            v[chromaWidth - 1] = in[3];
        }
    }
    EncodePlanes(width, height, TJSAMP_422, quality);
}

void JpegEncoder::EncodeNv12(const unsigned char* data, int width, int height, int bytesPerLine,
                             int quality) {
    if (width < 2 || height < 2 || bytesPerLine < width)
        throw std::invalid_argument("bad NV12 frame size");
    // A luma plane, then one plane of U V pairs at half width and height.
    const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    planes_[0].resize(std::size_t(width) * height);
    planes_[1].resize(std::size_t(chromaWidth) * chromaHeight);
    planes_[2].resize(std::size_t(chromaWidth) * chromaHeight);
    for (int row = 0; row < height; ++row)
        std::copy_n(data + std::size_t(row) * bytesPerLine, width,
                    planes_[0].data() + std::size_t(row) * width);
    const unsigned char* chroma = data + std::size_t(bytesPerLine) * height;
    for (int row = 0; row < chromaHeight; ++row) {
        const unsigned char* in = chroma + std::size_t(row) * bytesPerLine;
        unsigned char* u = planes_[1].data() + std::size_t(row) * chromaWidth;
        unsigned char* v = planes_[2].data() + std::size_t(row) * chromaWidth;
        for (int column = 0; column < chromaWidth; ++column) {
            u[column] = in[2 * column];
            v[column] = in[2 * column + 1];
        }
    }
    EncodePlanes(width, height, TJSAMP_420, quality);
}

JpegDecoder::JpegDecoder() : handle_(tjInitDecompress()) {
    if (handle_ == nullptr) throw std::runtime_error("cannot start the JPEG decoder");
}

JpegDecoder::~JpegDecoder() { tjDestroy(handle_); }

void JpegDecoder::ReadHeader(const unsigned char* data, std::size_t size, int& width, int& height,
                             int& subsampling, int& colorspace) {
    if (tjDecompressHeader3(handle_, data, size, &width, &height, &subsampling, &colorspace) != 0)
        Fail(handle_, "not a JPEG image");
    if (width <= 0 || height <= 0 ||
        !PixelsWithinLimit(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)))
        throw std::runtime_error("JPEG image larger than the pixel limit");
}

void JpegDecoder::Decode(const unsigned char* data, std::size_t size, cv::Mat& out) {
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    ReadHeader(data, size, width, height, subsampling, colorspace);
    out.create(height, width, CV_8UC3);
    if (tjDecompress2(handle_, data, size, out.data, width, static_cast<int>(out.step), height,
                      TJPF_BGR, TJFLAG_FASTDCT) != 0 &&
        tjGetErrorCode(handle_) == TJERR_FATAL)
        Fail(handle_, "JPEG decoding failed");
}

void JpegDecoder::DecodeAccurate(const unsigned char* data, std::size_t size, bool grey,
                                 cv::Mat& out) {
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    ReadHeader(data, size, width, height, subsampling, colorspace);
    if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) {
        // TurboJPEG gives such files only as CMYK; as in Adobe's files the
        // samples are inverted, so each colour is its sample times K.
        cmyk_.create(height, width, CV_8UC4);
        if (tjDecompress2(handle_, data, size, cmyk_.data, width, static_cast<int>(cmyk_.step),
                          height, TJPF_CMYK, TJFLAG_ACCURATEDCT) != 0 &&
            tjGetErrorCode(handle_) == TJERR_FATAL)
            Fail(handle_, "JPEG decoding failed");
        cv::Mat bgr(height, width, CV_8UC3);
        for (int y = 0; y < height; ++y) {
            const unsigned char* in = cmyk_.ptr(y);
            unsigned char* outRow = bgr.ptr(y);
            for (int x = 0; x < width; ++x, in += 4, outRow += 3) {
                const unsigned k = in[3];
                outRow[0] = static_cast<unsigned char>((in[2] * k + 127) / 255);
                outRow[1] = static_cast<unsigned char>((in[1] * k + 127) / 255);
                outRow[2] = static_cast<unsigned char>((in[0] * k + 127) / 255);
            }
        }
        if (grey)
            cv::cvtColor(bgr, out, cv::COLOR_BGR2GRAY);
        else
            out = bgr;
        return;
    }
    out.create(height, width, grey ? CV_8UC1 : CV_8UC3);
    if (tjDecompress2(handle_, data, size, out.data, width, static_cast<int>(out.step), height,
                      grey ? TJPF_GRAY : TJPF_BGR, TJFLAG_ACCURATEDCT) != 0 &&
        tjGetErrorCode(handle_) == TJERR_FATAL)
        Fail(handle_, "JPEG decoding failed");
}

bool LooksLikeJpeg(const unsigned char* data, std::size_t size) {
    return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

int JpegOrientation(const unsigned char* data, std::size_t size) {
    if (!LooksLikeJpeg(data, size)) return 1;
    // Markers up to the first scan; EXIF sits in an APP1 segment.
    std::size_t at = 2;
    while (at + 4 <= size && data[at] == 0xFF) {
        const int marker = data[at + 1];
        const std::size_t length = (std::size_t(data[at + 2]) << 8) | data[at + 3];
        if (marker == 0xDA || length < 2 || at + 2 + length > size) break;
        const unsigned char* segment = data + at + 4;
        const std::size_t segmentSize = length - 2;
        if (marker == 0xE1 && segmentSize >= 14 && std::equal(segment, segment + 6, "Exif\0\0")) {
            const unsigned char* tiff = segment + 6;
            const std::size_t tiffSize = segmentSize - 6;
            const bool little = tiff[0] == 'I' && tiff[1] == 'I';
            if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
            auto read16 = [&](std::size_t offset) -> unsigned {
                return little ? tiff[offset] | (tiff[offset + 1] << 8)
                              : (tiff[offset] << 8) | tiff[offset + 1];
            };
            auto read32 = [&](std::size_t offset) -> std::size_t {
                return little
                           ? std::size_t(read16(offset)) | (std::size_t(read16(offset + 2)) << 16)
                           : (std::size_t(read16(offset)) << 16) | read16(offset + 2);
            };
            const std::size_t directory = read32(4);
            if (directory + 2 > tiffSize) return 1;
            const unsigned entries = read16(directory);
            for (unsigned i = 0; i < entries; ++i) {
                const std::size_t entry = directory + 2 + std::size_t(i) * 12;
                if (entry + 12 > tiffSize) break;
                if (read16(entry) == 0x0112 && read16(entry + 2) == 3) {
                    const unsigned value = read16(entry + 8);
                    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
                }
            }
            return 1;
        }
        at += 2 + length;
    }
    return 1;
}

}  // namespace images
