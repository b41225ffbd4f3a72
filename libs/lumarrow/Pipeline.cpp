#include "Pipeline.h"

#include <algorithm>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace lumarrow {

EncodedImage Pipeline::Jpeg(const Frame& frame, const Settings& settings) {
    if (frame.kind == Frame::Kind::kJpeg && !settings.NeedPixels())
        return {frame.jpeg.data(), frame.jpeg.size()};
    encoder_.Encode(Pixels(frame, settings), settings.quality);
    return {encoder_.data(), encoder_.size()};
}

const cv::Mat& Pipeline::Pixels(const Frame& frame, const Settings& s) {
    const cv::Mat* image = &frame.pixels;
    if (frame.kind == Frame::Kind::kJpeg) {
        decoder_.Decode(frame.jpeg.data(), frame.jpeg.size(), decoded_);
        image = &decoded_;
    }

    if (s.autoRotate || s.cleanBorder) {
        PageCorners corners;
        if (page_.Find(*image, corners)) {
            if (s.cleanBorder) {
                page_.CleanBorder(*image, corners, cleaned_);
                image = &cleaned_;
            }
            if (s.autoRotate) {
                page_.Straighten(*image, corners, straight_);
                image = &straight_;
            }
        }
    }

    if (s.quarterTurns != 0) {
        static const cv::RotateFlags kTurn[] = {cv::ROTATE_90_CLOCKWISE, cv::ROTATE_180,
                                                cv::ROTATE_90_COUNTERCLOCKWISE};
        cv::rotate(*image, turned_, kTurn[(s.quarterTurns - 1) % 3]);
        image = &turned_;
    }

    if (s.zoomStep > 0) {
        // Digital zoom: the centre 1/factor of the picture, enlarged to the
        // full size.
        const double factor = s.ZoomFactor();
        const int w = std::max(1, cvRound(image->cols / factor));
        const int h = std::max(1, cvRound(image->rows / factor));
        const cv::Rect centre((image->cols - w) / 2, (image->rows - h) / 2, w, h);
        cv::resize((*image)(centre), zoomed_, image->size(), 0, 0, cv::INTER_LINEAR);
        image = &zoomed_;
    }

    if (s.color != ColorMode::kColor) {
        if (image->channels() == 3) {
            cv::cvtColor(*image, grey_, cv::COLOR_BGR2GRAY);
            image = &grey_;
        }
        if (s.color == ColorMode::kBlackWhite) {
            // A local threshold keeps text black on unevenly lit paper.
            int block = std::max(15, (std::min(image->cols, image->rows) / 40) | 1);
            cv::adaptiveThreshold(*image, blackWhite_, 255, cv::ADAPTIVE_THRESH_MEAN_C,
                                  cv::THRESH_BINARY, block, 12);
            image = &blackWhite_;
        }
    }
    return *image;
}

}  // namespace lumarrow
