// Finding the largest face of a picture: the Viola-Jones cascade, upright or
// on turned copies, its eyes placed by the eye cascades or the landmark
// detector, and MediaPipe's full-range detector for small faces in whole
// frames; the face found is aligned into a chip (FaceAlignment).
#pragma once

#include <opencv2/core.hpp>

#include "FaceModels.h"

namespace face {

// One face found in a picture.
struct FoundFace {
    cv::Rect box;  // upright box around the face, in picture pixels
    // Where the eyes are taken to be (on the picture's left and right, in
    // picture pixels): the landmark detector's, or else their usual place in
    // the face box, turned by the tilt of the line through the eyes when the
    // eye detectors found both.
    cv::Point2f eyes[2];
    bool eyesFound = false;
    bool landmarksFound = false;     // eyes, nose and mouth from the landmark detector
    cv::Point2f nose, mouth;         // the landmark detector's, when it found them
    double turn = 0;                 // degrees the picture was turned by for the face to be found
    bool smallFaceDetector = false;  // found by the full-range detector, not the cascade
    cv::Mat chip;                    // the aligned face, kChipSize square, 8-bit BGR
};

// Finds the largest face of a BGR picture and aligns it: the upright
// cascade's, unless the landmark detector does not confirm it and the
// full-range detector finds a face in the picture. Returns false when there
// is none.
bool FindFace(Models& models, const cv::Mat& bgr, FoundFace& found);

// What the Viola-Jones cascade alone finds, upright, with the histogram spread
// and on the turned copies, as FindFace searches: the box of the first face
// found, in picture pixels. For tests that show a face the cascade misses.
bool FindFaceByCascade(Models& models, const cv::Mat& bgr, cv::Rect& box);

}  // namespace face
