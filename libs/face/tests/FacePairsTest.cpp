// The pairs table: photos of the people in data/faces and changed copies of
// them (a card-like small pale photo, a live-like 1080p frame, scale and
// strong JPEG, darker, turned, partly covered), every pair compared by the
// face engine. Same-person pairs must fall below the network's operating
// distance and different-person pairs above it, each with a margin; the
// spread is printed for libs/face/README.md. A sanitizer build runs a short
// table (FACE_SHORT_TABLE), the plain build the whole one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "FaceEngine.h"
#include "Image.h"

namespace {

const std::string kFaces = FACES_DIR "/";

// Margins around the operating distance that the table must keep.
constexpr double kSameMargin = 0.05;
constexpr double kDifferentMargin = 0.0;

struct Source {
    const char* file;
    const char* person;
};

const Source kSources[] = {
    {"holder.jpg", "Collins"},
    {"collins_full.jpg", "Collins"},
    {"hopper.jpg", "Hopper"},
    {"hopper_full.jpg", "Hopper"},
};

cv::Mat ThroughJpeg(const cv::Mat& picture, int quality) {
    std::vector<unsigned char> bytes;
    EXPECT_TRUE(images::EncodeImage("jpg", picture, bytes, quality));
    return images::DecodeImage(bytes, images::Colour::kBgr);
}

cv::Mat Turned(const cv::Mat& picture, double degrees) {
    cv::Mat out;
    const cv::Mat m =
        cv::getRotationMatrix2D(cv::Point2f(picture.cols / 2.f, picture.rows / 2.f), degrees, 1.0);
    cv::warpAffine(picture, out, m, picture.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

// An identity-card photo: the head and shoulders cut around the face
// (the face about 60 % of the width), brought to 102x126, pale, JPEG.
cv::Mat CardLike(const cv::Mat& picture, const cv::Rect& face) {
    const int width = face.width * 5 / 3;
    const int height = width * 126 / 102;
    cv::Rect area(face.x + face.width / 2 - width / 2, face.y + face.height / 2 - height * 9 / 20,
                  width, height);
    cv::Mat canvas;
    // Past the picture's edge, the photo's ground is white.
    const int pad = std::max(width, height);
    cv::copyMakeBorder(picture, canvas, pad, pad, pad, pad, cv::BORDER_CONSTANT,
                       cv::Scalar::all(255));
    area.x += pad;
    area.y += pad;
    cv::Mat small;
    cv::resize(canvas(area), small, cv::Size(102, 126), 0, 0, cv::INTER_AREA);
    small.convertTo(small, -1, 0.7, 75);
    return ThroughJpeg(small, 75);
}

// A 1920x1080 camera frame where the face is a tenth of the width, off
// centre, on a patterned counter.
cv::Mat LiveLike(const cv::Mat& picture, const cv::Rect& face) {
    cv::Mat frame(1080, 1920, CV_8UC3);
    for (int y = 0; y < frame.rows; ++y)
        for (int x = 0; x < frame.cols; ++x)
            frame.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<unsigned char>(90 + (x / 40 % 2) * 40),
                          static_cast<unsigned char>(110 + (y / 60 % 2) * 30), 130);
    cv::Mat scaled;
    const double scale = 192.0 / face.width;
    cv::resize(picture, scaled, cv::Size(), scale, scale,
               scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    const cv::Rect place(1100, 150, std::min(scaled.cols, 800), std::min(scaled.rows, 900));
    scaled(cv::Rect(0, 0, place.width, place.height)).copyTo(frame(place));
    return ThroughJpeg(frame, 85);
}

cv::Mat SmallStrongJpeg(const cv::Mat& picture) {
    cv::Mat small;
    cv::resize(picture, small, cv::Size(), 0.6, 0.6, cv::INTER_AREA);
    return ThroughJpeg(small, 40);
}

cv::Mat Darker(const cv::Mat& picture) {
    cv::Mat out;
    picture.convertTo(out, -1, 0.45, 0);
    return ThroughJpeg(out, 85);
}

// A grey band over the lower part of the face (a hand, a scarf).
cv::Mat Covered(const cv::Mat& picture, const cv::Rect& face) {
    cv::Mat out = picture.clone();
    const cv::Rect band(face.x - face.width / 10, face.y + face.height * 4 / 5, face.width * 6 / 5,
                        face.height / 4);
    cv::rectangle(out, band & cv::Rect(0, 0, out.cols, out.rows), cv::Scalar(120, 120, 120),
                  cv::FILLED);
    return ThroughJpeg(out, 85);
}

struct Described {
    std::string person;
    std::string name;
    std::vector<float> descriptor;
};

class FacePairs : public ::testing::Test {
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

    // Finds, aligns and describes the face of a picture; fails the test when
    // none is found.
    bool Describe(const std::string& person, const std::string& name, const cv::Mat& picture,
                  std::vector<Described>& out, face::FoundFace* found = nullptr) {
        face::FoundFace face;
        if (!face::FindFace(models_, picture, face)) {
            ADD_FAILURE() << "no face found in " << name;
            return false;
        }
        if (found != nullptr) *found = face;
        landmarked_ += face.landmarksFound;
        out.push_back({person, name, models_.Network().Describe(face.chip)});
        return true;
    }

    static face::Models models_;
    static bool loaded_;
    int landmarked_ = 0;  // pictures aligned on the landmark detector's points
};

face::Models FacePairs::models_;
bool FacePairs::loaded_ = false;

TEST_F(FacePairs, SamePersonBelowAndDifferentPeopleAboveTheOperatingDistance) {
    ASSERT_TRUE(loaded_);
    std::vector<Described> pictures;
    for (const Source& source : kSources) {
        const cv::Mat original = images::ReadImage(kFaces + source.file, images::Colour::kBgr);
        ASSERT_FALSE(original.empty()) << source.file;
        const std::string name = source.file;
        face::FoundFace found;
        if (!Describe(source.person, name, original, pictures, &found)) continue;
        Describe(source.person, name + " card-like", CardLike(original, found.box), pictures);
        Describe(source.person, name + " in a 1080p frame", LiveLike(original, found.box),
                 pictures);
#if !FACE_SHORT_TABLE
        Describe(source.person, name + " 60% JPEG 40", SmallStrongJpeg(original), pictures);
        Describe(source.person, name + " darker", Darker(original), pictures);
        Describe(source.person, name + " turned 6", ThroughJpeg(Turned(original, 6), 85), pictures);
        Describe(source.person, name + " turned -6", ThroughJpeg(Turned(original, -6), 85),
                 pictures);
        Describe(source.person, name + " mouth covered", Covered(original, found.box), pictures);
#endif
    }

    double sameWorst = 0, differentWorst = 10, sameSum = 0, differentSum = 0;
    int sameCount = 0, differentCount = 0;
    std::string sameWorstPair, differentWorstPair;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        for (std::size_t j = i + 1; j < pictures.size(); ++j) {
            const Described& a = pictures[i];
            const Described& b = pictures[j];
            const double d = face::DescriptorDistance(a.descriptor, b.descriptor);
            const std::string pair = a.name + " / " + b.name;
            if (a.person == b.person) {
                ++sameCount;
                sameSum += d;
                EXPECT_LT(d, face::kMatchDistance - kSameMargin) << pair;
                EXPECT_GE(face::Score(d), face::kMatchScore) << pair;
                if (d > sameWorst) sameWorst = d, sameWorstPair = pair;
            } else {
                ++differentCount;
                differentSum += d;
                EXPECT_GT(d, face::kMatchDistance + kDifferentMargin) << pair;
                EXPECT_LT(face::Score(d), face::kMatchScore) << pair;
                EXPECT_GE(face::Score(d), 1) << pair;
                if (d < differentWorst) differentWorst = d, differentWorstPair = pair;
            }
        }
    }
    ASSERT_GT(sameCount, 0);
    ASSERT_GT(differentCount, 0);
    std::printf("%zu pictures of 2 people, %d aligned on landmarks\n", pictures.size(),
                landmarked_);
    std::printf("same person:      %3d pairs, mean distance %.3f, largest %.3f (score %d): %s\n",
                sameCount, sameSum / sameCount, sameWorst, face::Score(sameWorst),
                sameWorstPair.c_str());
    std::printf("different people: %3d pairs, mean distance %.3f, smallest %.3f (score %d): %s\n",
                differentCount, differentSum / differentCount, differentWorst,
                face::Score(differentWorst), differentWorstPair.c_str());
}

TEST_F(FacePairs, ScoreMapsTheOperatingDistanceToTheMatchScore) {
    EXPECT_EQ(face::Score(0), 1000);
    EXPECT_EQ(face::Score(face::kMatchDistance), face::kMatchScore);
    EXPECT_GT(face::Score(face::kMatchDistance - 0.01), face::kMatchScore);
    EXPECT_LT(face::Score(face::kMatchDistance + 0.01), face::kMatchScore);
    // A real comparison never scores 0, however far apart; nothing to compare does.
    EXPECT_EQ(face::Score(100), 1);
    EXPECT_EQ(face::Score(-1), 0);
}

}  // namespace
