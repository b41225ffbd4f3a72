// A camera's settings applied to one picture. A source's JPEG passes through
// untouched while no setting needs the pixels; otherwise the picture is
// decoded, then cleaned and straightened (page tools), turned, zoomed,
// recoloured and encoded.
//
// Each pipeline owns the buffers of every step and reuses them from picture
// to picture: one pipeline per thread.
#pragma once

#include <cstddef>
#include <opencv2/core.hpp>

#include "Frame.h"
#include "Jpeg.h"
#include "Page.h"
#include "Settings.h"

namespace lumarrow {

struct EncodedImage {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

class Pipeline {
  public:
    // The picture as JPEG, valid until the next call or until `frame`
    // changes (a pass-through points into the frame).
    EncodedImage Jpeg(const Frame& frame, const Settings& settings);

    // The picture as 8-bit pixels (BGR, or grey in the grey and black and
    // white modes), valid until the next call.
    const cv::Mat& Pixels(const Frame& frame, const Settings& settings);

  private:
    images::JpegEncoder encoder_;
    images::JpegDecoder decoder_;
    PageFinder page_;
    cv::Mat decoded_, cleaned_, straight_, turned_, zoomed_, grey_, blackWhite_;
};

}  // namespace lumarrow
