// What the tests of the face engine itself share: the engine's models,
// loaded once per test suite from the build's face-model folder and Debian's
// cascades, a picture sent through JPEG, and an empty camera frame.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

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

// A 1920x1080 camera frame of the counter without anyone: a plain pattern of
// light and darker squares.
inline cv::Mat Counter() {
    cv::Mat frame(1080, 1920, CV_8UC3);
    for (int y = 0; y < frame.rows; ++y)
        for (int x = 0; x < frame.cols; ++x)
            frame.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<unsigned char>(90 + (x / 40 % 2) * 40),
                          static_cast<unsigned char>(110 + (y / 60 % 2) * 30), 130);
    return frame;
}

}  // namespace face_tests
