// Face comparison behind DYPFaceRecognition.so: finds the largest face in a
// picture (Viola-Jones cascades, upright or on turned copies, and MediaPipe's
// BlazeFace detector), aligns it to the geometry of dlib's face chips on its
// eyes, nose and mouth, describes it with dlib's ResNet face recognition
// network (128 values) and turns the Euclidean distance of two descriptors
// into a score from 0 to 1000.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>
#include <string>
#include <vector>

#include "FaceLandmarks.h"
#include "FaceNetwork.h"
#include "torvane/devices/FaceRecognition.h"

namespace face {

// The files the comparison needs, loaded once.
class Models {
  public:
    // Loads the face and eye cascades from the first of `cascadeFolders` that
    // has them all, the landmark detector from `landmarkModel`, the detector
    // of small faces from `smallFaceModel` and checks the network's files
    // (`networkManifest`). Returns false and sets `error` (one line naming
    // what is missing) otherwise.
    bool Load(const std::vector<std::string>& cascadeFolders, const std::string& networkManifest,
              const std::string& landmarkModel, const std::string& smallFaceModel,
              std::string& error);
    bool Loaded() const { return loaded_; }
    void Release();

    cv::CascadeClassifier& Face() { return face_; }
    cv::CascadeClassifier& Eyes() { return eyes_; }
    cv::CascadeClassifier& EyesWithGlasses() { return eyesGlasses_; }
    FaceNetwork& Network() { return network_; }
    const LandmarkDetector& Landmarks() const { return landmarks_; }
    const LandmarkDetector& SmallFaces() const { return smallFaces_; }

  private:
    bool LoadCascades(const std::vector<std::string>& folders, std::string& error);

    cv::CascadeClassifier face_;
    cv::CascadeClassifier eyes_;
    cv::CascadeClassifier eyesGlasses_;
    FaceNetwork network_;
    LandmarkDetector landmarks_;
    LandmarkDetector smallFaces_;
    bool loaded_ = false;
};

// The cascade files, by name.
extern const char* const kCascadeFiles[3];
// The network's weights manifest, by name; its binary file sits beside it.
extern const char kNetworkManifest[];
// The landmark detector's model, by name, beside the manifest.
extern const char kLandmarkModel[];
// The detector of small faces (MediaPipe's full-range model), by name, beside it.
extern const char kSmallFaceModel[];
// The folder beside the library that holds the network's files.
extern const char kModelFolder[];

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

// The aligned face image from a picture and its eye centres: the eyes where
// dlib's mean face puts them in a 150-pixel chip with a quarter of padding.
cv::Mat AlignFace(const cv::Mat& bgr, cv::Point2f left, cv::Point2f right);
// The same from any points of the face and their places in the chip, the
// turn, scale and shift fitted by least squares.
cv::Mat AlignFace(const cv::Mat& bgr, const std::vector<cv::Point2f>& points,
                  const std::vector<cv::Point2f>& places);

// The chip of a face seen with its eyes `eyeDistance` pixels apart (a card
// photo's), made from a chip of a larger face: shrunk to that scale with area
// averaging and enlarged back, so that both sides of a comparison carry the
// same detail. A chip whose face is no larger is returned as it is.
cv::Mat ChipAtScale(const cv::Mat& chip, double eyeDistance);
// The eye distance of every chip (dlib's mean face, 150 pixels).
double ChipEyeDistance();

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
