// Faces and their landmarks from MediaPipe's BlazeFace detectors (small
// convolutional networks): the short-range one on a 128x128 picture, for a
// face that fills a good part of it, and the full-range one on a 192x192
// picture, for faces down to a few pixels of it. Each face comes with a box
// and six points: the eyes, the tip of the nose, the centre of the mouth and
// the ears.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "TfliteModel.h"

namespace face {

struct Landmarks {
    float score = 0;      // 0..1
    cv::Rect2f box;       // in the picture's pixels
    cv::Point2f eyes[2];  // on the picture's left and right
    cv::Point2f nose;     // tip
    cv::Point2f mouth;    // centre
};

class LandmarkDetector {
  public:
    enum class Range {
        kShort,  // 128x128 input, anchors of strides 8 and 16, score at least 0.5
        kFull,   // 192x192 input, anchors of stride 4, score at least 0.6
    };

    bool Load(const std::string& path, Range range, std::string& error);
    bool Loaded() const { return loaded_; }
    void Release();

    // The most confident face of a picture, which is brought to the network's
    // square input whole (the shorter side padded). False when no face scores
    // at least the model's threshold.
    bool Find(const cv::Mat& bgr, Landmarks& found) const;
    // Every face of the picture that scores at least the model's threshold,
    // most confident first, a face that overlaps a more confident one by more
    // than 0.3 of their union left out.
    std::vector<Landmarks> FindAll(const cv::Mat& bgr) const;

  private:
    std::vector<Landmarks> Detect(const cv::Mat& bgr, bool all) const;

    TfliteModel model_;
    std::vector<cv::Point2f> anchors_;
    int input_ = 0;
    float minScore_ = 1;
    bool loaded_ = false;
};

// The score a face of the short-range detector needs to count.
constexpr float kMinLandmarkScore = 0.5f;
// The same for the full-range detector (MediaPipe's own threshold for it).
constexpr float kMinFullRangeScore = 0.6f;

}  // namespace face
