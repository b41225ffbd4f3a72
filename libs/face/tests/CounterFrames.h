// Camera frames of the counter for the face tests: the empty counter, and a
// poster on it that the face cascade takes for a face.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace face_tests {

// A 1920x1080 camera frame of the counter without anyone: a plain pattern of
// light and darker squares.
inline cv::Mat Counter() {
    cv::Mat frame(1080, 1920, CV_8UC3);
    for (int y = 0; y < frame.rows; ++y)
        for (int x = 0; x < frame.cols; ++x)
            frame.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<unsigned char>(90 + (x / 40 % 2) * 40),
                          static_cast<unsigned char>(110 + (y / 60 % 2) * 30), 130);
    return frame;
}

// Where PixelFacePoster() hangs on the counter.
const cv::Rect kPosterPlace(300, 280, 400, 440);

// A poster in coarse pixel art (blocks of 40 pixels): a blue oval with two
// dark eyes and a mouth on the counter's pattern. The upright face cascade
// takes it for a face about 320 pixels wide; MediaPipe's detectors, short- and
// full-range, do not (the face engine's test shows both). Found by trying
// drawn faces with parts left out, in three colours, blocky or not.
inline cv::Mat PixelFacePoster() {
    cv::Mat poster = Counter()(kPosterPlace).clone();
    const cv::Point c(200, 220);
    const int w = 130, h = 169;
    cv::ellipse(poster, c, cv::Size(w, h), 0, 0, 360, cv::Scalar(200, 150, 90), cv::FILLED);
    for (int side : {-1, 1})
        cv::ellipse(poster, c + cv::Point(side * w * 4 / 10, -h / 5), cv::Size(w / 6, w / 10), 0, 0,
                    360, cv::Scalar(40, 40, 40), cv::FILLED);
    cv::ellipse(poster, c + cv::Point(0, h * 45 / 100), cv::Size(w / 3, w / 12), 0, 0, 360,
                cv::Scalar(60, 60, 110), cv::FILLED);
    cv::Mat blocks;
    cv::resize(poster, blocks, cv::Size(poster.cols / 40, poster.rows / 40), 0, 0, cv::INTER_AREA);
    cv::resize(blocks, poster, poster.size(), 0, 0, cv::INTER_NEAREST);
    return poster;
}

}  // namespace face_tests
