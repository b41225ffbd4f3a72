// Netpbm pictures (PBM, PGM, PPM), read here.
#pragma once

#include <cstddef>
#include <opencv2/core/mat.hpp>

namespace images {

// True when the bytes start like a Netpbm file ("P1" to "P6").
bool LooksLikePnm(const unsigned char* data, std::size_t size);

// Reads plain (P1, P2, P3) and raw (P4, P5, P6) bitmaps, grey maps and pixel
// maps, samples of up to 16 bits scaled to 8, into 8-bit BGR or grey. False
// on anything else or on a truncated file.
bool DecodePnm(const unsigned char* data, std::size_t size, bool grey, cv::Mat& out);

}  // namespace images
