#include "FaceModels.h"

#include <sys/stat.h>
#include <unistd.h>

namespace face {

const char* const kCascadeFiles[3] = {"haarcascade_frontalface_alt2.xml", "haarcascade_eye.xml",
                                      "haarcascade_eye_tree_eyeglasses.xml"};
const char kNetworkManifest[] = "face_recognition_model-weights_manifest.json";
const char kModelFolder[] = "face-model";
const char kLandmarkModel[] = "face_detection_short_range.tflite";
const char kSmallFaceModel[] = "face_detection_full_range.tflite";

bool Models::LoadCascades(const std::vector<std::string>& folders, std::string& error) {
    for (const std::string& folder : folders) {
        std::string base = folder;
        if (!base.empty() && base.back() != '/') base += '/';
        if (access((base + kCascadeFiles[0]).c_str(), R_OK) != 0) continue;
        try {
            if (face_.load(base + kCascadeFiles[0]) && eyes_.load(base + kCascadeFiles[1]) &&
                eyesGlasses_.load(base + kCascadeFiles[2]))
                return true;
        } catch (const cv::Exception&) {
            // A damaged file: try the next folder.
        }
    }
    error = std::string("cannot find or load ") + kCascadeFiles[0] + ", " + kCascadeFiles[1] +
            " and " + kCascadeFiles[2] + " (Debian package opencv-data)";
    return false;
}

bool Models::Load(const std::vector<std::string>& cascadeFolders,
                  const std::string& networkManifest, const std::string& landmarkModel,
                  const std::string& smallFaceModel, std::string& error) {
    Release();
    if (!LoadCascades(cascadeFolders, error) || !network_.Load(networkManifest, error) ||
        !landmarks_.Load(landmarkModel, LandmarkDetector::Range::kShort, error) ||
        !smallFaces_.Load(smallFaceModel, LandmarkDetector::Range::kFull, error)) {
        Release();
        return false;
    }
    loaded_ = true;
    return true;
}

void Models::Release() {
    face_ = cv::CascadeClassifier();
    eyes_ = cv::CascadeClassifier();
    eyesGlasses_ = cv::CascadeClassifier();
    network_.Release();
    landmarks_.Release();
    smallFaces_.Release();
    loaded_ = false;
}

}  // namespace face
