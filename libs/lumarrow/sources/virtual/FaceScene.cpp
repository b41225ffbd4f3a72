#include "sources/virtual/FaceScene.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "HolderPortrait.h"

namespace lumarrow {

FaceScene::FaceScene(cv::Size size, const cv::Mat& portrait) : size_(size) {
    // Leave room for the sway so the portrait never leaves the frame.
    double fit = std::min(0.75 * size.height / portrait.rows, 0.8 * size.width / portrait.cols);
    cv::Size scaled(std::max(1, cvRound(portrait.cols * fit)),
                    std::max(1, cvRound(portrait.rows * fit)));
    cv::resize(portrait, portrait_, scaled, 0, 0, fit < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
}

bool FaceScene::Next(Frame& frame) {
    ++counter_;
    Draw(frame);
    return true;
}

void FaceScene::Current(Frame& frame) { Draw(frame); }

void FaceScene::Draw(Frame& frame) const {
    frame.kind = Frame::Kind::kPixels;
    frame.pixels.create(size_, CV_8UC3);
    frame.pixels.setTo(kFaceBackground);
    // Shoulders on the lower edge, and a slow sway of a few percent.
    const double t = counter_ / 15.0;
    const int dx = cvRound(size_.width * 0.03 * std::sin(t * 0.9));
    const int dy = cvRound(size_.height * 0.02 * (1 + std::sin(t * 1.3 + 0.5)));
    int x = (size_.width - portrait_.cols) / 2 + dx;
    int y = size_.height - portrait_.rows - dy;
    x = std::clamp(x, 0, size_.width - portrait_.cols);
    y = std::clamp(y, 0, size_.height - portrait_.rows);
    portrait_.copyTo(frame.pixels(cv::Rect(x, y, portrait_.cols, portrait_.rows)));
}

}  // namespace lumarrow
