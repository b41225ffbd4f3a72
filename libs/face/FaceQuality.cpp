#include "FaceQuality.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "FaceEngine.h"

namespace face {

namespace {

// Thresholds, set on the pairs table's tuning people and the quality fixtures
// made from them (bench/FacePairsEval.cpp prints the measures of both; see
// libs/face/README.md). A face whose eyes are closer than this in the
// capture is too small to be described reliably: the chip is enlarged more
// than 1.9 times.
constexpr double kSmallestEyeDistance = 28;
// Mean grey of the face below which a capture is too dark.
constexpr double kDarkestFace = 40;
// Sharpness below which a capture is too blurred.
constexpr double kBlurriest = 0.27;
// A nose tip further than this many eye distances from the middle of the eyes
// (along the line through them): the head is turned too far.
constexpr double kMostTurn = 0.30;
// Eye areas darker than this share of the cheeks: dark glasses.
constexpr double kDarkGlassesBelow = 0.52;
// Eyes are taken for covered where the eye cascades find none and the eye
// areas are at least this light against the cheeks (skin: a hand, a band of
// hair or cloth held over them); open eyes, also behind clear glasses the
// cascades miss, are darker than the cheeks.
constexpr double kCoveredLightAbove = 0.85;

// Areas of the 150-pixel chip (eyes at (47.5, 46.6) and (100.5, 46.6), nose
// tip at (74, 76.6), mouth at (74, 105.8)).
const cv::Rect kFaceArea(35, 30, 80, 90);
const cv::Rect kEyeAreas[2] = {cv::Rect(35, 39, 26, 15), cv::Rect(88, 39, 26, 15)};
const cv::Rect kCheekAreas[2] = {cv::Rect(33, 68, 22, 18), cv::Rect(95, 68, 22, 18)};
// Where the eye cascades look: the upper half of the chip, enlarged so that
// an eye is well above their window.
const cv::Rect kEyeBand(15, 20, 120, 50);
constexpr double kEyeBandZoom = 2.0;

double MeanOf(const cv::Mat& grey, const cv::Rect& area) { return cv::mean(grey(area))[0]; }

double Sharpness(const cv::Mat& grey) {
    cv::Mat face = grey(kFaceArea), laplacian;
    cv::Laplacian(face, laplacian, CV_32F, 3);
    cv::Scalar mean, spread;
    cv::meanStdDev(face, mean, spread);
    return cv::mean(cv::abs(laplacian))[0] / (spread[0] + 1.0);
}

double Turn(const FoundFace& found) {
    if (!found.landmarksFound) return 0;
    const cv::Point2f across = found.eyes[1] - found.eyes[0];
    const double squared = across.dot(across);
    if (squared <= 0) return 0;
    const cv::Point2f middle = (found.eyes[0] + found.eyes[1]) * 0.5f;
    return (found.nose - middle).dot(across) / squared;
}

// Eyes the cascades find in the chip, counted once for each side of the face.
int EyesSeen(Models& models, const cv::Mat& grey) {
    cv::Mat band;
    cv::resize(grey(kEyeBand), band, cv::Size(), kEyeBandZoom, kEyeBandZoom, cv::INTER_LINEAR);
    cv::equalizeHist(band, band);
    const int middle = band.cols / 2;
    bool left = false, right = false;
    const cv::Size smallest(20, 20), largest(band.cols / 2, band.rows);
    for (cv::CascadeClassifier* cascade : {&models.Eyes(), &models.EyesWithGlasses()}) {
        std::vector<cv::Rect> eyes;
        cascade->detectMultiScale(band, eyes, 1.1, 3, 0, smallest, largest);
        for (const cv::Rect& eye : eyes) (eye.x + eye.width / 2 < middle ? left : right) = true;
        if (left && right) break;
    }
    return left + right;
}

}  // namespace

Quality MeasureQuality(Models& models, const FoundFace& found) {
    Quality quality;
    if (found.chip.empty()) return quality;
    cv::Mat grey;
    cv::cvtColor(found.chip, grey, cv::COLOR_BGR2GRAY);
    quality.eyeDistance = cv::norm(found.eyes[1] - found.eyes[0]);
    quality.brightness = MeanOf(grey, kFaceArea);
    quality.sharpness = Sharpness(grey);
    quality.turn = Turn(found);
    const double eyes = (MeanOf(grey, kEyeAreas[0]) + MeanOf(grey, kEyeAreas[1])) / 2;
    const double cheeks = (MeanOf(grey, kCheekAreas[0]) + MeanOf(grey, kCheekAreas[1])) / 2;
    quality.eyeLight = eyes / std::max(cheeks, 1.0);
    quality.eyesSeen = EyesSeen(models, grey);
    quality.landmarks = found.landmarksFound;
    return quality;
}

Problem JudgeQuality(const Quality& quality) {
    if (quality.eyeDistance < kSmallestEyeDistance) return Problem::kTooSmall;
    if (quality.brightness < kDarkestFace) return Problem::kTooDark;
    if (std::abs(quality.turn) > kMostTurn) return Problem::kTurned;
    if (quality.eyeLight < kDarkGlassesBelow) return Problem::kDarkGlasses;
    if (quality.eyesSeen == 0 && quality.eyeLight > kCoveredLightAbove)
        return Problem::kEyesCovered;
    if (quality.sharpness < kBlurriest) return Problem::kBlurred;
    return Problem::kNone;
}

const char* ProblemName(Problem problem) {
    switch (problem) {
        case Problem::kDarkGlasses:
            return "dark-glasses";
        case Problem::kEyesCovered:
            return "eyes-covered";
        case Problem::kTooSmall:
            return "too-small";
        case Problem::kTooDark:
            return "too-dark";
        case Problem::kBlurred:
            return "blurred";
        case Problem::kTurned:
            return "turned";
        case Problem::kNone:
            break;
    }
    return "";
}

const char* ProblemText(Problem problem) {
    switch (problem) {
        case Problem::kDarkGlasses:
            return "the eyes are behind dark glasses";
        case Problem::kEyesCovered:
            return "the eyes are covered";
        case Problem::kTooSmall:
            return "the face is too small (too far from the camera)";
        case Problem::kTooDark:
            return "the face is too dark";
        case Problem::kBlurred:
            return "the face is blurred";
        case Problem::kTurned:
            return "the head is turned too far from the camera";
        case Problem::kNone:
            break;
    }
    return "";
}

}  // namespace face
