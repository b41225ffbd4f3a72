// The TensorFlow Lite reader on the shipped detector models and on damaged
// copies of them: a cut or altered file is refused or runs within its bounds,
// never read or written past them (the sanitizer build checks that); and its
// bilinear resize on small cases worked out by hand.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "FaceLandmarks.h"
#include "TfliteModel.h"
#include "TfliteOperators.h"
#include "support/TempDir.h"

namespace {

const std::string kModel = FACE_MODEL_DIR "/face_detection_short_range.tflite";
const std::string kFullRangeModel = FACE_MODEL_DIR "/face_detection_full_range.tflite";

std::string ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

class DamagedModel : public ::testing::Test {
  protected:
    void SetUp() override { Use(kModel, 128); }

    void Use(const std::string& model, int input) {
        input_ = input;
        original_ = ReadAll(model);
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
        return model.Run(std::vector<float>(static_cast<std::size_t>(input_) * input_ * 3, 0.f),
                         outputs, error);
    }

    // Alters four bytes of the structure or of the weights in each of
    // `copies` copies and loads and runs each.
    void AlterAndRun(int copies) {
        std::mt19937 random(21);
        // Bytes of the structure (the first and last few kilobytes: tables,
        // vectors, shapes) and of the weights.
        std::uniform_int_distribution<std::size_t> head(0, 4095);
        std::uniform_int_distribution<std::size_t> anywhere(0, original_.size() - 1);
        std::uniform_int_distribution<int> value(0, 255);
        for (int i = 0; i < copies; ++i) {
            std::string bytes = original_;
            for (int k = 0; k < 4; ++k) {
                const std::size_t at = i % 2 == 0 ? head(random) : anywhere(random);
                bytes[at] = static_cast<char>(value(random));
            }
            LoadAndRun(bytes);  // either outcome; what counts is staying in bounds
        }
    }

    int input_ = 128;
    std::string original_;
    torvane_test::TempDir folder_{"tflite-test"};
    std::string path_;
};

TEST_F(DamagedModel, TheShippedModelRunsAndFindsNoFaceInGrey) {
    EXPECT_TRUE(LoadAndRun(original_));
    face::LandmarkDetector detector;
    std::string error;
    ASSERT_TRUE(detector.Load(kModel, face::LandmarkDetector::Range::kShort, error)) << error;
    face::Landmarks found;
    EXPECT_FALSE(detector.Find(cv::Mat(300, 200, CV_8UC3, cv::Scalar::all(128)), found));
}

TEST_F(DamagedModel, TheFullRangeModelRunsAndFindsNoFaceInGrey) {
    Use(kFullRangeModel, 192);
    EXPECT_TRUE(LoadAndRun(original_));
    face::LandmarkDetector detector;
    std::string error;
    ASSERT_TRUE(detector.Load(kFullRangeModel, face::LandmarkDetector::Range::kFull, error))
        << error;
    EXPECT_TRUE(detector.FindAll(cv::Mat(1080, 1080, CV_8UC3, cv::Scalar::all(128))).empty());
    // Either model given as the other is refused: its input has another size.
    EXPECT_FALSE(detector.Load(kModel, face::LandmarkDetector::Range::kFull, error));
    EXPECT_NE(error.find("192x192"), std::string::npos) << error;
    EXPECT_FALSE(detector.Load(kFullRangeModel, face::LandmarkDetector::Range::kShort, error));
}

TEST_F(DamagedModel, ACutFileIsRefused) {
    for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{8}, std::size_t{200},
                             std::size_t{5000}, original_.size() / 2, original_.size() - 1})
        EXPECT_FALSE(LoadAndRun(original_.substr(0, size))) << size << " bytes";
}

TEST_F(DamagedModel, AlteredBytesAreRefusedOrRunWithinBounds) { AlterAndRun(60); }

// Fewer copies of the larger model, whose run is slower: what they add is its
// bilinear resize, which must check its size tensor as any other shape.
TEST_F(DamagedModel, AlteredFullRangeModelsAreRefusedOrRunWithinBounds) {
    Use(kFullRangeModel, 192);
    AlterAndRun(16);
}

// TensorFlow Lite's bilinear resize on rows of a 1-wide picture of one
// channel: with half-pixel centres (as the full-range model asks) each new
// row samples at (y + 0.5) * scale - 0.5, clamped at the edges; with aligned
// corners the first and last rows stay where they are; otherwise at y * scale.
TEST(ResizeBilinear, SamplesAsTensorFlowLiteDoes) {
    struct Case {
        const char* what;
        bool alignCorners, halfPixelCenters;
        std::vector<float> in, out;
    };
    const Case cases[] = {
        {"half-pixel centres, twice", false, true, {0, 4}, {0, 1, 3, 4}},
        {"half-pixel centres, three rows to six", false, true, {0, 4, 8}, {0, 1, 3, 5, 7, 8}},
        {"plain, twice", false, false, {0, 4}, {0, 2, 4, 4}},
        {"aligned corners, two to three", true, false, {0, 4}, {0, 2, 4}},
        {"half-pixel centres, halved", false, true, {0, 2, 4, 6}, {1, 5}},
    };
    for (const Case& c : cases) {
        face::TfliteModel::Op op;
        op.code = 23;
        op.alignCorners = c.alignCorners;
        op.halfPixelCenters = c.halfPixelCenters;
        const int in = static_cast<int>(c.in.size()), out = static_cast<int>(c.out.size());
        std::vector<float> result;
        face::ResizeBilinear(c.in, {1, in, 1, 1}, result, {1, out, 1, 1}, op);
        ASSERT_EQ(result.size(), c.out.size()) << c.what;
        for (std::size_t i = 0; i < result.size(); ++i)
            EXPECT_FLOAT_EQ(result[i], c.out[i]) << c.what << ", row " << i;
    }
}

}  // namespace
