// The detector of small faces in whole camera frames: 1920x1080 frames where
// the face is a twentieth of the width, turned, and in one case poorly lit,
// which the Viola-Jones cascade misses in every way the engine searches with
// it (checked here); the full-range detector finds each face where it is, and
// the card photo of the holder matches the holder's frames and not another
// person's. A 1080p frame without a face gives none.
#include <gtest/gtest.h>

#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "EngineTests.h"
#include "FaceEngine.h"
#include "Image.h"

namespace {

using face_tests::Counter;
using face_tests::kPosterPlace;
using face_tests::PixelFacePoster;
using face_tests::ThroughJpeg;

const std::string kFaces = FACES_DIR "/";

struct Frame {
    cv::Mat picture;
    cv::Point2f faceCentre;  // where the face's centre is in the frame
    float faceWidth = 0;
};

// The photo on the counter: scaled so that its face (`face` in the photo) is
// `width` pixels wide, turned by `degrees` about the face, with the face's
// centre at `at`; the whole frame's light times `gain`, as JPEG.
Frame OnCounter(const cv::Mat& photo, const cv::Rect& face, float width, double degrees,
                cv::Point2f at, double gain, const cv::Mat& counter = Counter()) {
    const cv::Point2f centre(face.x + face.width / 2.f, face.y + face.height / 2.f);
    cv::Mat m = cv::getRotationMatrix2D(centre, degrees, width / face.width);
    m.at<double>(0, 2) += at.x - centre.x;
    m.at<double>(1, 2) += at.y - centre.y;
    Frame frame{counter.clone(), at, width};
    cv::Mat placed, mask;
    cv::warpAffine(photo, placed, m, frame.picture.size(), cv::INTER_AREA);
    cv::warpAffine(cv::Mat(photo.size(), CV_8U, cv::Scalar(255)), mask, m, frame.picture.size(),
                   cv::INTER_NEAREST);
    placed.copyTo(frame.picture, mask);
    frame.picture.convertTo(frame.picture, -1, gain, 0);
    frame.picture = ThroughJpeg(frame.picture, 85);
    return frame;
}

// An identity-card photo of holder.jpg: 102x126, pale, JPEG.
cv::Mat CardPhoto() {
    cv::Mat holder = images::ReadImage(kFaces + "holder.jpg", images::Colour::kBgr);
    EXPECT_FALSE(holder.empty());
    cv::Mat card;
    cv::resize(holder(cv::Rect(10, 40, 280, 346)), card, cv::Size(102, 126), 0, 0, cv::INTER_AREA);
    card.convertTo(card, -1, 0.7, 75);
    return ThroughJpeg(card, 75);
}

class SmallFaces : public face_tests::EngineTest {
  protected:
    // The engine finds the frame's face with the full-range detector, where it
    // is, with its landmarks; its distance to the card photo's descriptor
    // (`card`) is on the side of the operating point that `holder` says.
    void ExpectTheSmallFace(const Frame& frame, const std::vector<float>& card, bool holder,
                            const std::string& what) {
        face::FoundFace found;
        ASSERT_TRUE(face::FindFace(models_, frame.picture, found)) << what;
        EXPECT_TRUE(found.smallFaceDetector) << what;
        EXPECT_TRUE(found.landmarksFound) << what;
        const cv::Point2f centre(found.box.x + found.box.width / 2.f,
                                 found.box.y + found.box.height / 2.f);
        EXPECT_LT(cv::norm(centre - frame.faceCentre), frame.faceWidth / 3)
            << what << ": found at " << found.box.x << "," << found.box.y;
        const double distance =
            face::DescriptorDistance(card, models_.Network().Describe(found.chip));
        std::printf("%s: distance to the card photo %.3f\n", what.c_str(), distance);
        if (holder)
            EXPECT_LT(distance, face::kMatchDistance) << what;
        else
            EXPECT_GT(distance, face::kMatchDistance) << what;
    }
};

TEST_F(SmallFaces, FaceTheCascadeMissesInAWholeFrameIsFoundAndCompared) {
    ASSERT_TRUE(loaded_);
    face::FoundFace card;
    ASSERT_TRUE(face::FindFace(models_, CardPhoto(), card));
    const std::vector<float> holder = models_.Network().Describe(card.chip);

    const struct {
        const char* file;
        bool holder;
        double degrees;
        double gain;
        cv::Point2f at;
    } cases[] = {
        {"collins_full.jpg", true, -40, 1.0, {1300, 420}},
        {"hopper_full.jpg", false, 25, 1.0, {1300, 420}},
#if !FACE_SHORT_TABLE
        {"collins_full.jpg", true, -40, 0.3, {500, 640}},
        {"hopper_full.jpg", false, 25, 0.3, {960, 540}},
        {"hopper_full.jpg", false, -40, 1.0, {300, 300}},
#endif
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.file) + " turned " + std::to_string(c.degrees) +
                                 ", light x" + std::to_string(c.gain);
        const cv::Mat photo = images::ReadImage(kFaces + c.file, images::Colour::kBgr);
        ASSERT_FALSE(photo.empty()) << c.file;
        face::FoundFace inPhoto;
        ASSERT_TRUE(face::FindFace(models_, photo, inPhoto)) << c.file;
        // A twentieth of the frame's width.
        const Frame frame = OnCounter(photo, inPhoto.box, 96, c.degrees, c.at, c.gain);

        cv::Rect byCascade;
        EXPECT_FALSE(face::FindFaceByCascade(models_, frame.picture, byCascade))
            << what << ": the cascade finds it at " << byCascade.x << "," << byCascade.y
            << ", so the case shows nothing";
        ExpectTheSmallFace(frame, holder, c.holder, what);
    }
}

// A poster on the counter that the upright cascade takes for a face, larger
// than the real face elsewhere in the frame, and that the landmark detector
// does not confirm: the face that the full-range detector finds is taken
// instead (the engine once took the poster, and the holder was turned away).
TEST_F(SmallFaces, FalseFaceOfTheBackgroundDoesNotHideASmallFace) {
    ASSERT_TRUE(loaded_);
    face::FoundFace card;
    ASSERT_TRUE(face::FindFace(models_, CardPhoto(), card));
    const std::vector<float> holder = models_.Network().Describe(card.chip);
    cv::Mat counter = Counter();
    PixelFacePoster().copyTo(counter(kPosterPlace));

    // The poster alone: the cascade's face, which the landmark detector does
    // not confirm and no better face replaces, is kept.
    face::FoundFace poster;
    ASSERT_TRUE(face::FindFace(models_, ThroughJpeg(counter, 85), poster));
    EXPECT_FALSE(poster.landmarksFound) << "the landmark detector confirms the poster";
    EXPECT_FALSE(poster.smallFaceDetector) << "the full-range detector finds the poster";
    EXPECT_EQ(poster.turn, 0);
    EXPECT_EQ((poster.box & kPosterPlace), poster.box) << "the poster is not where it is taken";

    const struct {
        const char* file;
        bool holder;
        float width;
        double degrees;
        cv::Point2f at;
    } cases[] = {
        {"collins_full.jpg", true, 110, 0, {1450, 520}},
#if !FACE_SHORT_TABLE
        {"hopper_full.jpg", false, 110, 0, {1450, 520}},
        {"collins_full.jpg", true, 96, -40, {1300, 420}},
#endif
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.file) + " " + std::to_string(c.width) +
                                 " wide, turned " + std::to_string(c.degrees);
        const cv::Mat photo = images::ReadImage(kFaces + c.file, images::Colour::kBgr);
        ASSERT_FALSE(photo.empty()) << c.file;
        face::FoundFace inPhoto;
        ASSERT_TRUE(face::FindFace(models_, photo, inPhoto)) << c.file;
        const Frame frame = OnCounter(photo, inPhoto.box, c.width, c.degrees, c.at, 1, counter);

        // The cascade's face is the poster, larger than the real face.
        cv::Rect byCascade;
        ASSERT_TRUE(face::FindFaceByCascade(models_, frame.picture, byCascade)) << what;
        EXPECT_EQ((byCascade & kPosterPlace), byCascade) << what;
        EXPECT_GT(byCascade.width, 2 * c.width) << what;

        ExpectTheSmallFace(frame, holder, c.holder, what);
    }
}

TEST_F(SmallFaces, WholeFrameWithoutAFaceGivesNone) {
    ASSERT_TRUE(loaded_);
    cv::Mat frame = Counter();
    cv::rectangle(frame, cv::Rect(300, 200, 400, 300), cv::Scalar(40, 60, 90), cv::FILLED);
    cv::circle(frame, cv::Point(1400, 700), 150, cv::Scalar(220, 120, 30), cv::FILLED);
    cv::putText(frame, "No. 42", cv::Point(800, 900), cv::FONT_HERSHEY_SIMPLEX, 4,
                cv::Scalar(20, 20, 20), 8);
    face::FoundFace found;
    EXPECT_FALSE(face::FindFace(models_, ThroughJpeg(frame, 85), found));
}

}  // namespace
