// MJPEG frames as cameras really send them: checked before they go out, and
// completed with the standard Huffman tables when the camera leaves them out
// (the UVC payload format allows that; browsers do not).
#pragma once

#include <cstddef>
#include <vector>

#include "MjpegCheck.h"

namespace lumarrow {

enum class MjpegVerdict { kGood, kTooShort, kNoStart, kNoEnd, kNoScan };

const char* VerdictText(MjpegVerdict verdict);

// Checks `size` bytes of a frame and, when it is good, copies the JPEG file
// into `out` (reusing its memory): padding cut, EOI added and Huffman tables
// inserted as needed. `out` is left untouched when the frame is rejected.
MjpegVerdict TakeMjpeg(const unsigned char* data, std::size_t size, std::size_t minimumSize,
                       MjpegCheck check, std::vector<unsigned char>& out);

// The mean brightness (0..255) of a JPEG, from a decode at an eighth of its
// size; negative when it cannot be decoded.
double JpegMeanBrightness(const unsigned char* data, std::size_t size);

// True when the JPEG carries a DHT segment before its first scan.
bool HasHuffmanTables(const unsigned char* data, std::size_t size);

// The DHT segment with the four standard tables (luminance and chrominance,
// DC and AC), marker included.
const std::vector<unsigned char>& StandardHuffmanSegment();

}  // namespace lumarrow
