// What the tests of the face engine itself share: the engine's models,
// loaded once per test suite from the build's face-model folder and Debian's
// cascades, a picture sent through JPEG, and the counter's frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CounterFrames.h"
#include "FaceEngine.h"
#include "Image.h"

namespace face_tests {

// A test suite whose tests share one loaded face::Models.
class EngineTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string error;
        loaded_ = models_.Load({"/usr/share/opencv4/haarcascades/"},
                               FACE_MODEL_DIR "/" + std::string(face::kNetworkManifest),
                               FACE_MODEL_DIR "/" + std::string(face::kLandmarkModel),
                               FACE_MODEL_DIR "/" + std::string(face::kSmallFaceModel), error);
        if (!loaded_) std::fprintf(stderr, "%s\n", error.c_str());
    }
    static void TearDownTestSuite() { models_.Release(); }

    static inline face::Models models_;
    static inline bool loaded_ = false;
};

inline cv::Mat ThroughJpeg(const cv::Mat& picture, int quality) {
    std::vector<unsigned char> bytes;
    EXPECT_TRUE(images::EncodeImage("jpg", picture, bytes, quality));
    return images::DecodeImage(bytes, images::Colour::kBgr);
}

}  // namespace face_tests
