// Image files in the formats the device libraries read and write, each
// through its own codec: JPEG (TurboJPEG), PNG (libpng), BMP (Bmp.h), TIFF
// (libtiff), WebP (libwebp) and, read only, Netpbm (Pnm.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

#include "PixelLimit.h"

namespace images {

enum class Colour { kBgr, kGrey };

// Whether the header of an encoded image gives a size within MaxImagePixels:
// a first look only. Each decoder checks the size its own library reads.
bool WithinPixelLimit(const unsigned char* data, std::size_t size);

// Decodes an image of any of the formats above, told apart by content, into
// 8-bit BGR or grey. A JPEG file's EXIF orientation is applied. Empty when
// the bytes are no image this can read, or an image larger than
// MaxImagePixels.
cv::Mat DecodeImage(const unsigned char* data, std::size_t size, Colour colour);
cv::Mat DecodeImage(const std::vector<unsigned char>& bytes, Colour colour);

// Reads and decodes a file; empty when it cannot be read or decoded.
cv::Mat ReadImage(const std::string& path, Colour colour);

// Encodes an 8-bit BGR or grey image as "jpg"/"jpeg" (at `jpegQuality`),
// "png" or "bmp", the lower-case extension naming the format. False for
// another extension or an image the format cannot take.
bool EncodeImage(const std::string& extension, const cv::Mat& image,
                 std::vector<unsigned char>& out, int jpegQuality = 95);

}  // namespace images
