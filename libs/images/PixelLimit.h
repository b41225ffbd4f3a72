// The one limit on the size of a picture that any decoder here will decode.
// Kept apart from OpenCV's headers, so that every decoder can check it.
#pragma once

#include <cstdint>

namespace images {

// The most pixels an image may have to be decoded. \context any thread
void SetMaxImagePixels(std::uint64_t pixels);
std::uint64_t MaxImagePixels();

// True when a picture of this size may be decoded: neither side zero and at
// most MaxImagePixels in all. Each decoder asks this with the size its own
// library read, before it allocates or decodes anything.
bool PixelsWithinLimit(std::uint64_t width, std::uint64_t height);

}  // namespace images
