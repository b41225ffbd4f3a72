// The quality checks as a table: captures made from the photos of data/faces
// in a counter camera's 1920x1080 frame, as they come (each must pass) and
// changed the way a counter sees them go wrong (dark glasses drawn, eyes
// covered, dimmed, blurred, from a low-resolution camera farther away), each
// of which must be refused for its own reason; and faces turned aside in
// their photos, refused as turned. A sanitizer build runs Collins's photo
// only (FACE_SHORT_TABLE).
#include <gtest/gtest.h>

#include <string>

#include "EngineTests.h"
#include "FaceEngine.h"
#include "FaceFixtures.h"
#include "FaceQuality.h"
#include "Image.h"

namespace {

using face::Problem;
using face_fixtures::Shot;

const std::string kFaces = FACES_DIR "/";

// Frontal photos of the pairs table's tuning part (data/faces/people.tsv),
// on which the thresholds were set.
const char* const kPhotos[] = {
    "holder.jpg",
#if !FACE_SHORT_TABLE
    "andersson.jpg", "alimehemet.jpg", "group1_3.jpg",
    "group3_2.jpg",  "group3_3.jpg",   "group5_4.jpg",
#endif
};

enum class Made { kAsItIs, kDarkGlasses, kEyesCovered, kDimmed, kBlurred, kFarAndSmall };

struct Case {
    Made made;
    const char* what;
    Problem expected;
};

const Case kCases[] = {
    {Made::kAsItIs, "as it is", Problem::kNone},
    {Made::kDarkGlasses, "dark glasses drawn", Problem::kDarkGlasses},
    {Made::kEyesCovered, "a skin-coloured band over the eyes", Problem::kEyesCovered},
    {Made::kDimmed, "at a fifth of the light", Problem::kTooDark},
    {Made::kBlurred, "blurred (4 pixels)", Problem::kBlurred},
    {Made::kFarAndSmall, "from a 640x360 camera (face 63 pixels wide)", Problem::kTooSmall},
};

class FaceQuality : public face_tests::EngineTest {
  protected:
    cv::Mat Capture(const cv::Mat& photo, const face::FoundFace& found, Made made) {
        Shot shot;
        switch (made) {
            case Made::kAsItIs:
                break;
            case Made::kDarkGlasses:
                return face_fixtures::CounterFrame(
                    face_fixtures::WithDarkGlasses(photo, found.eyes), found.box, shot);
            case Made::kEyesCovered:
                return face_fixtures::CounterFrame(
                    face_fixtures::WithEyesCovered(photo, found.eyes), found.box, shot);
            case Made::kDimmed:
                shot.light = 0.2;
                break;
            case Made::kBlurred:
                shot.blur = 4.0;
                break;
            case Made::kFarAndSmall:
                return face_fixtures::LowResolution(
                    face_fixtures::CounterFrame(photo, found.box, shot));
        }
        return face_fixtures::CounterFrame(photo, found.box, shot);
    }
};

TEST_F(FaceQuality, EachCaptureIsRefusedForItsOwnReasonAndAGoodOnePasses) {
    ASSERT_TRUE(loaded_);
    for (const char* file : kPhotos) {
        const cv::Mat photo = images::ReadImage(kFaces + file, images::Colour::kBgr);
        ASSERT_FALSE(photo.empty()) << file;
        face::FoundFace found;
        ASSERT_TRUE(face::FindFace(models_, photo, found)) << file;
        for (const Case& c : kCases) {
            face::FoundFace face;
            if (!face::FindFace(models_, Capture(photo, found, c.made), face)) {
                // No face found is "could not compare" too (the library's
                // no-face), never a mismatch; only a covered face may give it.
                EXPECT_EQ(c.made, Made::kEyesCovered) << file << ", " << c.what << ": no face";
                continue;
            }
            const face::Quality q = face::MeasureQuality(models_, face);
            EXPECT_EQ(face::JudgeQuality(q), c.expected)
                << file << ", " << c.what << ": judged " << face::ProblemName(face::JudgeQuality(q))
                << " (eyes " << q.eyeDistance << " px apart, light " << q.brightness
                << ", sharpness " << q.sharpness << ", turn " << q.turn << ", eye light "
                << q.eyeLight << ", eyes seen " << q.eyesSeen << ")";
        }
    }
}

// Women of the tuning part's group photos who look aside in their photos.
TEST_F(FaceQuality, FacesTurnedAsideAreRefused) {
    ASSERT_TRUE(loaded_);
    for (const char* file : {"group1_1.jpg", "group5_2.jpg"}) {
        const cv::Mat photo = images::ReadImage(kFaces + file, images::Colour::kBgr);
        face::FoundFace found, face;
        ASSERT_TRUE(face::FindFace(models_, photo, found)) << file;
        ASSERT_TRUE(
            face::FindFace(models_, face_fixtures::CounterFrame(photo, found.box, Shot()), face))
            << file;
        const face::Quality q = face::MeasureQuality(models_, face);
        EXPECT_EQ(face::JudgeQuality(q), Problem::kTurned) << file << ": turn " << q.turn;
    }
}

TEST_F(FaceQuality, EveryProblemHasANameAndAText) {
    EXPECT_STRNE(face::ProblemName(Problem::kTurned), "");
    EXPECT_STRNE(face::ProblemText(Problem::kTurned), "");
    for (const Case& c : kCases) {
        if (c.expected == Problem::kNone) {
            EXPECT_STREQ(face::ProblemName(c.expected), "");
            continue;
        }
        EXPECT_STRNE(face::ProblemName(c.expected), "") << c.what;
        EXPECT_STRNE(face::ProblemText(c.expected), "") << c.what;
    }
}

}  // namespace
