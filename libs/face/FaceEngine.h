// Face comparison behind DYPFaceRecognition.so: finds the largest face in a
// picture (Viola-Jones cascades, upright or on turned copies, and MediaPipe's
// BlazeFace detector), aligns it to the geometry of dlib's face chips on its
// eyes, nose and mouth, describes it with dlib's ResNet face recognition
// network (128 values) and turns the Euclidean distance of two descriptors
// into a score from 0 to 1000.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "FaceAlignment.h"
#include "FaceDetection.h"
#include "FaceModels.h"
#include "torvane/devices/FaceRecognition.h"

namespace face {

// Maps a descriptor distance to the score: 1000 at 0, kMatchScore at
// kMatchDistance, falling towards 1 beyond. A negative distance (nothing to
// compare) scores 0.
int Score(double distance);

constexpr int kMatchScore = DYP_FACE_MATCH_SCORE;
// The distance that scores kMatchScore: below it, two faces are taken for the
// same person. Chosen on the tuning part of the pairs table (card photo
// against counter frames, bench/FacePairsEval.cpp), where no pair of
// different people comes closer than 0.507; the network's published
// operating point, 0.6, accepted 3.7 % of those pairs there.
constexpr double kMatchDistance = 0.5;

// Reads a picture file as 8-bit BGR through libs/images. Empty when the path
// is not a regular file or cannot be decoded.
cv::Mat ReadPicture(const std::string& path);

}  // namespace face
