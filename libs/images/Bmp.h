// Windows bitmaps, written and read here.
#pragma once

#include <cstddef>
#include <opencv2/core/mat.hpp>
#include <vector>

namespace images {

// True when the bytes start like a Windows bitmap file ("BM").
bool LooksLikeBmp(const unsigned char* data, std::size_t size);

// Reads uncompressed bitmaps (BI_RGB, or BI_BITFIELDS with the usual masks):
// 24 and 32 bits per pixel, and 1, 4 or 8 bits with a palette; bottom-up or
// top-down. Gives 8-bit BGR, or grey when `grey` is set. False on anything
// else or on a truncated file.
bool DecodeBmp(const unsigned char* data, std::size_t size, bool grey, cv::Mat& out);

// Writes an 8-bit BGR or grey image as an uncompressed 24-bit bottom-up
// bitmap (BITMAPINFOHEADER, rows padded to four bytes).
bool EncodeBmp(const cv::Mat& image, std::vector<unsigned char>& out);

}  // namespace images
