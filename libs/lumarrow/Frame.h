// One picture as a source delivers it: either pixels or the bytes of a JPEG
// file. The stream keeps one Frame and sources refill it, so its buffers are
// reused from frame to frame.
#pragma once

#include <opencv2/core/mat.hpp>
#include <vector>

namespace lumarrow {

struct Frame {
    enum class Kind { kPixels, kJpeg };
    Kind kind = Kind::kPixels;
    cv::Mat pixels;                   // 8-bit BGR, when kind is kPixels
    std::vector<unsigned char> jpeg;  // a whole JPEG file, when kind is kJpeg
};

}  // namespace lumarrow
