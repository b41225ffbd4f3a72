// The rendered document scene: a desk with a slightly skewed white page that
// carries lines of text, a QR code, a Code 128 barcode and a frame counter.
#pragma once

#include <opencv2/core.hpp>
#include <string>

#include "sources/Source.h"

namespace lumarrow {

class DocumentScene : public FrameSource {
  public:
    // Renders the still parts once; each frame copies them and adds the
    // counter. `barcode` is what the QR code and the Code 128 carry.
    DocumentScene(cv::Size size, const std::string& barcode);

    bool Next(Frame& frame) override;
    void Current(Frame& frame) override;

    // The page's skew in degrees, counter-clockwise.
    static constexpr double kSkewDegrees = 6.0;

  private:
    void Draw(Frame& frame) const;

    cv::Mat scene_;
    cv::Point counterOrigin_;
    double counterScale_ = 1.0;
    int counterThickness_ = 1;
    unsigned long counter_ = 0;
};

// The page alone, upright, without the counter: white paper with text and
// both codes. Exposed for the scene's tests of the drawn codes.
cv::Mat RenderPage(cv::Size pageSize, const std::string& barcode);

}  // namespace lumarrow
