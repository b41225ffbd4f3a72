// The three entry points of DYPFaceRecognition.so.
#include <dlfcn.h>
#include <malloc.h>

#include <cstdio>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "FaceEngine.h"
#include "FaceLog.h"
#include "FaceQuality.h"
#include "Image.h"
#include "torvane/common/Printf.h"
#include "torvane/devices/FaceRecognition.h"

#define FACE_EXPORT __attribute__((visibility("default")))

namespace {

std::mutex g_mutex;
face::Models* g_models = nullptr;  // set between DYPFaceInit and DYPFaceUInit
// Why this thread's last DYPFaceCompare could not compare the capture's face
// (a name of face::ProblemName, or "no-face"); empty when it compared or
// failed for another reason.
thread_local const char* t_lastProblem = "";

// Refuses a capture whose face cannot be compared: the reason on stderr and
// for DYPFaceLastProblem.
int CouldNotCompare(const char* name, const char* text) {
    t_lastProblem = name;
    common::Log(face::kFaceLog) << "DYPFaceRecognition: could not compare: " << text;
    return 0;
}

// The capture's face and whether it can be compared; sets `score` to 0 with
// the reason when not.
bool UsableCaptureFace(const cv::Mat& capture, face::FoundFace& found, int& score) {
    if (!face::FindFace(*g_models, capture, found)) {
        score = CouldNotCompare("no-face", "no face in the capture");
        return false;
    }
    const face::Problem problem = face::JudgeQuality(face::MeasureQuality(*g_models, found));
    if (problem == face::Problem::kNone) return true;
    score = CouldNotCompare(face::ProblemName(problem), face::ProblemText(problem));
    return false;
}

// The folder this library was loaded from, with a trailing slash; empty when
// unknown.
std::string LibraryFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&DYPFaceInit), &info) == 0 || info.dli_fname == nullptr)
        return {};
    std::string path = info.dli_fname;
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Where the detector files are looked for: next to the library first, then
// where Debian's opencv-data puts them.
std::vector<std::string> CascadeFolders() {
    std::vector<std::string> folders;
    const std::string own = LibraryFolder();
    if (!own.empty()) {
        folders.push_back(own);
        folders.push_back(own + "haarcascades/");
    }
    folders.push_back("/usr/share/opencv4/haarcascades/");
    folders.push_back("/usr/share/opencv/haarcascades/");
    folders.push_back("/usr/local/share/opencv4/haarcascades/");
    return folders;
}

// The network's weights and the landmark detector: in the face-model folder
// next to the library.
std::string ModelFile(const char* name) {
    return LibraryFolder() + face::kModelFolder + "/" + name;
}

// The face of a matching capture is kept under the capture's name with
// "_face" before its four-character extension, where the caller reports it.
void KeepCaptureFace(const std::string& capture, const cv::Mat& colour, const cv::Rect& box) {
    if (capture.size() < 5) return;
    const int margin = box.width / 4;
    cv::Rect area(box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin);
    area &= cv::Rect(0, 0, colour.cols, colour.rows);
    if (area.empty()) return;
    const std::string name =
        capture.substr(0, capture.size() - 4) + "_face" + capture.substr(capture.size() - 4);
    // JPEG whatever the capture's extension, as it always was.
    std::vector<unsigned char> jpeg;
    if (!images::EncodeImage("jpg", colour(area), jpeg)) return;
    const std::string part = name + ".part.jpg";
    std::FILE* file = std::fopen(part.c_str(), "wb");
    if (file == nullptr) return;
    bool ok = std::fwrite(jpeg.data(), 1, jpeg.size(), file) == jpeg.size();
    ok = std::fclose(file) == 0 && ok;
    if (ok && std::rename(part.c_str(), name.c_str()) == 0) return;
    std::remove(part.c_str());
}

}  // namespace

extern "C" FACE_EXPORT int DYPFaceInit(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_models != nullptr) return 1;
    auto* models = new face::Models();
    std::string error;
    bool loaded = false;
    try {
        loaded =
            models->Load(CascadeFolders(), ModelFile(face::kNetworkManifest),
                         ModelFile(face::kLandmarkModel), ModelFile(face::kSmallFaceModel), error);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!loaded) {
        delete models;
        common::Log(face::kFaceLog) << "DYPFaceRecognition: " << error;
        return 0;
    }
    g_models = models;
    // Loading parsed files and ran the landmark detector once: give the
    // freed heap back, so that a service that never compares faces stays small.
    malloc_trim(0);
    return 1;
}

extern "C" FACE_EXPORT int DYPFaceCompare(const char* photo, const char* capture) {
    t_lastProblem = "";
    if (photo == nullptr || capture == nullptr) return 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_models == nullptr) return 0;
    try {
        const cv::Mat photoPicture = face::ReadPicture(photo);
        if (photoPicture.empty()) return 0;
        const cv::Mat capturePicture = face::ReadPicture(capture);
        if (capturePicture.empty()) return 0;
        face::FoundFace photoFace, captureFace;
        if (!face::FindFace(*g_models, photoPicture, photoFace)) return 0;
        // Only the live side is checked: the card's photo is what it is, and
        // the customer can take off dark glasses or come closer.
        int refused = 0;
        if (!UsableCaptureFace(capturePicture, captureFace, refused)) return refused;
        face::FaceNetwork& network = g_models->Network();
        const int score = face::Score(face::DescriptorDistance(network.Describe(photoFace.chip),
                                                               network.Describe(captureFace.chip)));
        if (score >= face::kMatchScore) KeepCaptureFace(capture, capturePicture, captureFace.box);
        return score;
    } catch (const std::exception&) {
        return 0;
    }
}

extern "C" FACE_EXPORT const char* DYPFaceLastProblem(void) { return t_lastProblem; }

extern "C" FACE_EXPORT void DYPFaceUInit(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    delete g_models;
    g_models = nullptr;
}
