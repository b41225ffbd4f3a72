// Face comparison behind DYPFaceRecognition.so: finds the largest frontal face
// in a picture, brings it to a fixed pose by its eyes, describes it with
// local binary pattern histograms and turns the distance of two descriptions
// into a score from 0 to 1000.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>
#include <string>
#include <vector>

#include "torvane/devices/FaceRecognition.h"

namespace face {

// The detectors, loaded once.
class Detectors {
  public:
    // Loads the face and eye cascades from the first folder that has both.
    // Returns false when none has them.
    bool Load(const std::vector<std::string>& folders);
    bool Loaded() const { return loaded_; }
    void Release();

    cv::CascadeClassifier& Face() { return face_; }
    cv::CascadeClassifier& Eyes() { return eyes_; }
    cv::CascadeClassifier& EyesWithGlasses() { return eyesGlasses_; }

  private:
    cv::CascadeClassifier face_;
    cv::CascadeClassifier eyes_;
    cv::CascadeClassifier eyesGlasses_;
    bool loaded_ = false;
};

// One face found in a picture.
struct FoundFace {
    cv::Rect box;         // in picture pixels
    cv::Point2f eyes[2];  // left and right eye centre, in picture pixels
    bool eyesFound = false;
    cv::Mat normalized;  // the face at a fixed pose and size, 8-bit grey
};

// Finds the largest face of a grey picture. Returns false when there is none.
bool FindFace(Detectors& detectors, const cv::Mat& grey, FoundFace& found);

// Local binary pattern histograms of a normalized face (see kGrid*).
std::vector<float> Describe(const cv::Mat& normalized);

// Chi-square distance of two descriptions, averaged over the grid cells: 0
// for equal faces, at most 2.
double Distance(const std::vector<float>& a, const std::vector<float>& b);

// Maps a distance to the score: 1000 at 0, kMatchScore at kMatchDistance,
// falling towards 0 beyond.
int Score(double distance);

constexpr int kMatchScore = DYP_FACE_MATCH_SCORE;
// The distance that scores exactly kMatchScore: halfway between the largest
// distance of two pictures of one person and the smallest of two people in
// the calibration set (tools/calibrate.cpp, README.md).
constexpr double kMatchDistance = 0.595;

// Reads a picture file as 8-bit grey. Empty when the path is not a regular
// file or cannot be decoded.
cv::Mat ReadGrey(const std::string& path);

}  // namespace face
