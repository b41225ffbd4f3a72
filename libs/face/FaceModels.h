// The files the face comparison needs: the Viola-Jones face and eye
// cascades, the landmark detector, the detector of small faces and the face
// network's weights, found and loaded once.
#pragma once

#include <opencv2/objdetect.hpp>
#include <string>
#include <vector>

#include "FaceLandmarks.h"
#include "FaceNetwork.h"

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

}  // namespace face
