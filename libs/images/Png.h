// PNG through libpng.
#pragma once

#include <cstddef>
#include <opencv2/core/mat.hpp>
#include <vector>

namespace images {

// True when the bytes start with the PNG signature.
bool LooksLikePng(const unsigned char* data, std::size_t size);

// Decodes any PNG (palette, grey, alpha, 1 to 16 bits) into 8-bit BGR, or
// grey when `grey` is set: 16-bit samples keep their high byte, alpha is
// dropped. False on data that is not a whole PNG image.
bool DecodePng(const unsigned char* data, std::size_t size, bool grey, cv::Mat& out);

// Encodes an 8-bit BGR, BGRA or grey image as PNG (fast compression).
bool EncodePng(const cv::Mat& image, std::vector<unsigned char>& out);

}  // namespace images
