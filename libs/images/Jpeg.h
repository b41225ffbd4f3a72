// JPEG through TurboJPEG. Each object owns its handles and buffers, which
// grow to the largest frame seen and are then reused: one object per thread.
#pragma once

#include <cstddef>
#include <opencv2/core/mat.hpp>
#include <vector>

namespace images {

class JpegEncoder {
  public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // Encodes an 8-bit BGR or grey image at `quality` (1..100). The result
    // stays valid until the next call. Throws on failure.
    void Encode(const cv::Mat& image, int quality);
    // Encodes camera YUV straight from its planes, without a detour through
    // RGB: packed YUYV (4:2:2) or NV12 (4:2:0, interleaved chroma).
    // `bytesPerLine` is that of the luma rows. Throws on failure.
    void EncodeYuyv(const unsigned char* data, int width, int height, int bytesPerLine,
                    int quality);
    void EncodeNv12(const unsigned char* data, int width, int height, int bytesPerLine,
                    int quality);
    const unsigned char* data() const { return buffer_; }
    std::size_t size() const { return size_; }

  private:
    void Reserve(int width, int height, int subsampling);
    void EncodePlanes(int width, int height, int subsampling, int quality);

    void* handle_ = nullptr;
    std::vector<unsigned char> planes_[3];  // Y, U, V of the camera formats
    unsigned char* buffer_ = nullptr;
    unsigned long capacity_ = 0;
    std::size_t size_ = 0;
};

class JpegDecoder {
  public:
    JpegDecoder();
    ~JpegDecoder();
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    // Decodes into `out` as 8-bit BGR, reusing its memory when the size
    // matches. Throws on data that is not a JPEG image or is over the pixel
    // limit (PixelLimit.h).
    void Decode(const unsigned char* data, std::size_t size, cv::Mat& out);
    // Decodes with the accurate DCT into 8-bit BGR, or grey when `grey` is
    // set (the decoder's own colour to grey conversion), for pictures that
    // are read once rather than streamed. CMYK and YCCK files are turned
    // into BGR. Throws on data that is not JPEG or over the pixel limit.
    void DecodeAccurate(const unsigned char* data, std::size_t size, bool grey, cv::Mat& out);

  private:
    // The size TurboJPEG reads from the header; throws when it is no JPEG
    // header or a picture over the pixel limit.
    void ReadHeader(const unsigned char* data, std::size_t size, int& width, int& height,
                    int& subsampling, int& colorspace);

    void* handle_ = nullptr;
    cv::Mat cmyk_;
};

// True when the bytes start like a JPEG file.
bool LooksLikeJpeg(const unsigned char* data, std::size_t size);

// The EXIF orientation (1..8) of a JPEG file; 1 when it has none.
int JpegOrientation(const unsigned char* data, std::size_t size);

}  // namespace images
