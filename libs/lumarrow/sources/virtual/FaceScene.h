// The face scene: the card holder in front of a plain background, moving a
// little from frame to frame.
#pragma once

#include <opencv2/core.hpp>

#include "sources/Source.h"

namespace lumarrow {

class FaceScene : public FrameSource {
  public:
    FaceScene(cv::Size size, const cv::Mat& portrait);

    bool Next(Frame& frame) override;
    void Current(Frame& frame) override;

  private:
    void Draw(Frame& frame) const;

    cv::Size size_;
    cv::Mat portrait_;  // scaled to about three quarters of the frame height
    unsigned long counter_ = 0;
};

}  // namespace lumarrow
