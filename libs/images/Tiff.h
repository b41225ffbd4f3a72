// TIFF reading through libtiff, loaded on the first TIFF file; kept apart
// from OpenCV's headers (libtiff's deprecated integer type names clash with
// OpenCV's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace images {

// True when the bytes start like a TIFF file (either byte order).
bool LooksLikeTiff(const unsigned char* data, std::size_t size);

// Decodes the first image of a TIFF file, any layout libtiff's RGBA
// interface takes, as rows from the top, each pixel R, G, B, A bytes.
// False on data that is not a readable TIFF image, or when libtiff cannot
// be loaded.
bool DecodeTiffRgba(const unsigned char* data, std::size_t size, std::vector<unsigned char>& rgba,
                    int& width, int& height);

}  // namespace images
