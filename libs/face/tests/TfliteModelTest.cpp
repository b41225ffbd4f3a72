// The TensorFlow Lite reader on the shipped landmark model and on damaged
// copies of it: a cut or altered file is refused or runs within its bounds,
// never read or written past them (the sanitizer build checks that).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "FaceLandmarks.h"
#include "TfliteModel.h"
#include "support/TempDir.h"

namespace {

const std::string kModel = FACE_MODEL_DIR "/face_detection_short_range.tflite";

std::string ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

class DamagedModel : public ::testing::Test {
  protected:
    void SetUp() override {
        original_ = ReadAll(kModel);
        ASSERT_GT(original_.size(), 100000u) << kModel;
        path_ = folder_.Path("model.tflite");
    }

    // Loads `bytes` as a model file and, when that works, runs it once.
    // Returns whether both worked.
    bool LoadAndRun(const std::string& bytes) {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
        face::TfliteModel model;
        std::string error;
        if (!model.Load(path_, error)) {
            EXPECT_NE(error.find(path_), std::string::npos) << error;
            return false;
        }
        std::map<std::string, std::vector<float>> outputs;
        return model.Run(std::vector<float>(128 * 128 * 3, 0.f), outputs, error);
    }

    std::string original_;
    torvane_test::TempDir folder_{"tflite-test"};
    std::string path_;
};

TEST_F(DamagedModel, TheShippedModelRunsAndFindsNoFaceInGrey) {
    EXPECT_TRUE(LoadAndRun(original_));
    face::LandmarkDetector detector;
    std::string error;
    ASSERT_TRUE(detector.Load(kModel, error)) << error;
    face::Landmarks found;
    EXPECT_FALSE(detector.Find(cv::Mat(300, 200, CV_8UC3, cv::Scalar::all(128)), found));
}

TEST_F(DamagedModel, ACutFileIsRefused) {
    for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{8}, std::size_t{200},
                             std::size_t{5000}, original_.size() / 2, original_.size() - 1})
        EXPECT_FALSE(LoadAndRun(original_.substr(0, size))) << size << " bytes";
}

TEST_F(DamagedModel, AlteredBytesAreRefusedOrRunWithinBounds) {
    std::mt19937 random(21);
    // Bytes of the structure (the first and last few kilobytes: tables,
    // vectors, shapes) and of the weights.
    std::uniform_int_distribution<std::size_t> head(0, 4095);
    std::uniform_int_distribution<std::size_t> anywhere(0, original_.size() - 1);
    std::uniform_int_distribution<int> value(0, 255);
    for (int i = 0; i < 60; ++i) {
        std::string bytes = original_;
        for (int k = 0; k < 4; ++k) {
            const std::size_t at = i % 2 == 0 ? head(random) : anywhere(random);
            bytes[at] = static_cast<char>(value(random));
        }
        LoadAndRun(bytes);  // either outcome; what counts is staying in bounds
    }
}

}  // namespace
