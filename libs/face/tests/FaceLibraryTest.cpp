// DYPFaceRecognition.so through DYPFaceInit, DYPFaceCompare and DYPFaceUInit.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <string>
#include <thread>
#include <vector>

#include "CounterFrames.h"
#include "Image.h"
#include "support/TempDir.h"
#include "torvane/devices/FaceRecognition.h"

namespace {

const std::string kFaces = FACES_DIR "/";

bool WriteJpeg(const std::string& path, const cv::Mat& image, int quality) {
    std::vector<unsigned char> bytes;
    if (!images::EncodeImage("jpg", image, bytes, quality)) return false;
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file.flush());
}

class FaceLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        handle_ = dlopen(FACE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        init_ = reinterpret_cast<DYPFaceInitFunc>(dlsym(handle_, "DYPFaceInit"));
        compare_ = reinterpret_cast<DYPFaceCompareFunc>(dlsym(handle_, "DYPFaceCompare"));
        uinit_ = reinterpret_cast<DYPFaceUInitFunc>(dlsym(handle_, "DYPFaceUInit"));
        lastProblem_ =
            reinterpret_cast<DYPFaceLastProblemFunc>(dlsym(handle_, "DYPFaceLastProblem"));
        ASSERT_NE(lastProblem_, nullptr);
        ASSERT_NE(init_, nullptr);
        ASSERT_NE(compare_, nullptr);
        ASSERT_NE(uinit_, nullptr);
        dir_ = folder_.path() + "/";
        // The comparisons use copies: a match writes a file next to the capture.
        for (const char* name : {"holder.jpg", "collins_full.jpg", "hopper.jpg", "hopper_full.jpg"})
            ASSERT_EQ(std::system(("cp '" + kFaces + name + "' '" + dir_ + "'").c_str()), 0);
    }

    void TearDown() override {
        if (uinit_ != nullptr) uinit_();
        if (handle_ != nullptr) dlclose(handle_);
        if (std::getenv("FACE_TEST_KEEP") != nullptr) folder_.Keep();
    }

    std::string Photo(const std::string& name) const { return dir_ + name; }

    int Compare(const std::string& photo, const std::string& capture) {
        return compare_(photo.c_str(), capture.c_str());
    }

    // The score of two faces of different people: compared (above 0), no match.
    static void ExpectAnotherPerson(int score, const std::string& what) {
        EXPECT_GT(score, 0) << what << ": both have a face";
        EXPECT_LT(score, DYP_FACE_MATCH_SCORE) << what;
    }

    // The faces that OpenCV's upright frontal cascade alone finds in a
    // picture file, none under `smallest` pixels: what shows that a case is
    // one the cascade misses (or takes a pattern for a face).
    static std::vector<cv::Rect> UprightCascadeFaces(const std::string& path, int smallest = 24) {
        cv::CascadeClassifier cascade;
        EXPECT_TRUE(
            cascade.load("/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt2.xml"));
        std::vector<cv::Rect> faces;
        if (!cascade.empty())
            cascade.detectMultiScale(images::ReadImage(path, images::Colour::kGrey), faces, 1.1, 4,
                                     0, cv::Size(smallest, smallest));
        return faces;
    }

    // Writes a changed copy of a photo as JPEG: scaled, turned by `angle`
    // degrees and shifted by (dx, dy) on a plain canvas of `canvas` size,
    // then brightness changed by `gain` and `bias`.
    std::string Changed(const std::string& photo, const std::string& name, double scale,
                        double angle, int dx, int dy, double gain, int bias,
                        cv::Size canvas = cv::Size(640, 480)) {
        cv::Mat src = images::ReadImage(kFaces + photo, images::Colour::kBgr);
        EXPECT_FALSE(src.empty()) << photo;
        cv::Mat m =
            cv::getRotationMatrix2D(cv::Point2f(src.cols / 2.f, src.rows / 2.f), angle, scale);
        m.at<double>(0, 2) += (canvas.width - src.cols) / 2.0 + dx;
        m.at<double>(1, 2) += (canvas.height - src.rows) / 2.0 + dy;
        cv::Mat out;
        cv::warpAffine(src, out, m, canvas, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                       cv::Scalar(190, 200, 205));
        out.convertTo(out, -1, gain, bias);
        const std::string path = dir_ + name + ".jpg";
        EXPECT_TRUE(WriteJpeg(path, out, 85));
        return path;
    }

    // A 1920x1080 camera frame with the photo's face (of `faceWidth` pixels
    // in the photo) a tenth of the frame's width, off centre.
    std::string LiveFrame(const std::string& photo, int faceWidth, const std::string& name) {
        cv::Mat src = images::ReadImage(kFaces + photo, images::Colour::kBgr);
        EXPECT_FALSE(src.empty()) << photo;
        cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar(120, 135, 150));
        cv::Mat scaled;
        const double scale = 192.0 / faceWidth;
        cv::resize(src, scaled, cv::Size(), scale, scale);
        const cv::Rect place(1200, 200, std::min(scaled.cols, 700), std::min(scaled.rows, 850));
        scaled(cv::Rect(0, 0, place.width, place.height)).copyTo(frame(place));
        const std::string path = dir_ + name + ".jpg";
        EXPECT_TRUE(WriteJpeg(path, frame, 85));
        return path;
    }

    // An identity-card photo of holder.jpg: 102x126, pale, JPEG.
    std::string CardPhoto() {
        cv::Mat src = images::ReadImage(kFaces + std::string("holder.jpg"), images::Colour::kBgr);
        EXPECT_FALSE(src.empty());
        cv::Mat card;
        cv::resize(src(cv::Rect(10, 40, 280, 346)), card, cv::Size(102, 126), 0, 0, cv::INTER_AREA);
        card.convertTo(card, -1, 0.7, 75);
        const std::string path = dir_ + "card.jpg";
        EXPECT_TRUE(WriteJpeg(path, card, 75));
        return path;
    }

    void* handle_ = nullptr;
    DYPFaceInitFunc init_ = nullptr;
    DYPFaceCompareFunc compare_ = nullptr;
    DYPFaceUInitFunc uinit_ = nullptr;
    DYPFaceLastProblemFunc lastProblem_ = nullptr;
    torvane_test::TempDir folder_{"face-test"};
    std::string dir_;
};

TEST_F(FaceLibrary, InitFindsTheDetectors) { EXPECT_NE(init_(), 0); }

TEST_F(FaceLibrary, SamePictureScoresFull) {
    ASSERT_NE(init_(), 0);
    EXPECT_EQ(Compare(Photo("holder.jpg"), Photo("holder.jpg")), 1000);
}

TEST_F(FaceLibrary, SamePersonUnderScaleMatches) {
    ASSERT_NE(init_(), 0);
    for (double scale : {0.6, 1.4}) {
        const std::string capture =
            Changed("holder.jpg", "scaled" + std::to_string(scale), scale, 0, 0, 0, 1, 0);
        EXPECT_GE(Compare(Photo("holder.jpg"), capture), DYP_FACE_MATCH_SCORE) << scale;
    }
}

TEST_F(FaceLibrary, SamePersonUnderShiftMatches) {
    ASSERT_NE(init_(), 0);
    const std::string left = Changed("holder.jpg", "left", 0.9, 0, -150, 30, 1, 0);
    const std::string right = Changed("holder.jpg", "right", 0.9, 0, 150, -40, 1, 0);
    EXPECT_GE(Compare(Photo("holder.jpg"), left), DYP_FACE_MATCH_SCORE);
    EXPECT_GE(Compare(Photo("holder.jpg"), right), DYP_FACE_MATCH_SCORE);
}

TEST_F(FaceLibrary, SamePersonUnderBrightnessMatches) {
    ASSERT_NE(init_(), 0);
    const std::string darker = Changed("holder.jpg", "darker", 1, 0, 0, 0, 0.55, 0);
    const std::string brighter = Changed("holder.jpg", "brighter", 1, 0, 0, 0, 0.8, 70);
    EXPECT_GE(Compare(Photo("holder.jpg"), darker), DYP_FACE_MATCH_SCORE);
    EXPECT_GE(Compare(Photo("holder.jpg"), brighter), DYP_FACE_MATCH_SCORE);
}

TEST_F(FaceLibrary, SamePersonUnderAllChangesAtOnceMatches) {
    ASSERT_NE(init_(), 0);
    const std::string capture = Changed("holder.jpg", "mixed", 0.75, 6, 60, 20, 0.8, 30);
    EXPECT_GE(Compare(Photo("holder.jpg"), capture), DYP_FACE_MATCH_SCORE);
    const std::string other = Changed("hopper.jpg", "mixed", 0.8, -5, -40, 10, 1.1, -20);
    EXPECT_GE(Compare(Photo("hopper.jpg"), other), DYP_FACE_MATCH_SCORE);
}

TEST_F(FaceLibrary, SamePersonInTheWholeOriginalPhotoMatches) {
    ASSERT_NE(init_(), 0);
    EXPECT_GE(Compare(Photo("holder.jpg"), Photo("collins_full.jpg")), DYP_FACE_MATCH_SCORE);
    EXPECT_GE(Compare(Photo("hopper.jpg"), Photo("hopper_full.jpg")), DYP_FACE_MATCH_SCORE);
}

TEST_F(FaceLibrary, DifferentPeopleDoNotMatch) {
    ASSERT_NE(init_(), 0);
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"holder.jpg", "hopper.jpg"},
        {"holder.jpg", "hopper_full.jpg"},
        {"collins_full.jpg", "hopper.jpg"},
        {"hopper_full.jpg", "holder.jpg"},
    };
    for (const auto& [a, b] : pairs)
        ExpectAnotherPerson(Compare(Photo(a), Photo(b)), a + " / " + b);
    const std::string capture = Changed("hopper.jpg", "capture", 0.8, 0, 30, 0, 0.9, 10);
    EXPECT_LT(Compare(Photo("holder.jpg"), capture), DYP_FACE_MATCH_SCORE);
}

TEST_F(FaceLibrary, PictureWithoutFaceScoresZero) {
    ASSERT_NE(init_(), 0);
    cv::Mat plain(480, 640, CV_8UC3, cv::Scalar(180, 190, 200));
    cv::rectangle(plain, cv::Rect(100, 100, 200, 150), cv::Scalar(40, 60, 90), cv::FILLED);
    cv::circle(plain, cv::Point(450, 300), 80, cv::Scalar(220, 120, 30), cv::FILLED);
    const std::string noFace = dir_ + "plain.jpg";
    ASSERT_TRUE(WriteJpeg(noFace, plain, 95));
    EXPECT_EQ(Compare(Photo("holder.jpg"), noFace), 0);
    EXPECT_EQ(Compare(noFace, Photo("holder.jpg")), 0);
}

TEST_F(FaceLibrary, MissingOrUnreadableFileScoresZero) {
    ASSERT_NE(init_(), 0);
    EXPECT_EQ(Compare(Photo("holder.jpg"), dir_ + "missing.jpg"), 0);
    EXPECT_EQ(Compare(dir_ + "missing.jpg", Photo("holder.jpg")), 0);
    EXPECT_EQ(Compare("", Photo("holder.jpg")), 0);
    std::ofstream(dir_ + "text.jpg") << "not a picture\n";
    EXPECT_EQ(Compare(Photo("holder.jpg"), dir_ + "text.jpg"), 0);
    EXPECT_EQ(compare_(nullptr, (Photo("holder.jpg")).c_str()), 0);
    EXPECT_EQ(compare_((Photo("holder.jpg")).c_str(), nullptr), 0);
}

TEST_F(FaceLibrary, DirectoryScoresZero) {
    ASSERT_NE(init_(), 0);
    ASSERT_EQ(mkdir((dir_ + "folder.jpg").c_str(), 0700), 0);
    EXPECT_EQ(Compare(Photo("holder.jpg"), dir_ + "folder.jpg"), 0);
    EXPECT_EQ(Compare(dir_ + "folder.jpg", Photo("holder.jpg")), 0);
}

TEST_F(FaceLibrary, CompareBeforeInitScoresZero) {
    EXPECT_EQ(Compare(Photo("holder.jpg"), Photo("holder.jpg")), 0);
}

TEST_F(FaceLibrary, CompareAfterUInitScoresZeroAndInitAgainWorks) {
    ASSERT_NE(init_(), 0);
    EXPECT_EQ(Compare(Photo("holder.jpg"), Photo("holder.jpg")), 1000);
    uinit_();
    EXPECT_EQ(Compare(Photo("holder.jpg"), Photo("holder.jpg")), 0);
    uinit_();  // a second release is harmless
    ASSERT_NE(init_(), 0);
    EXPECT_NE(init_(), 0);  // so is a second init
    EXPECT_EQ(Compare(Photo("holder.jpg"), Photo("holder.jpg")), 1000);
}

// Without the detector files (hidden in a mount namespace of a child
// process), init fails and every compare scores 0.
TEST_F(FaceLibrary, InitWithoutDetectorFilesFailsAndComparesScoreZero) {
    constexpr int kCannotHide = 77;
    const std::string holder = Photo("holder.jpg");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(dir_.c_str(), "/usr/share/opencv4/haarcascades", nullptr, MS_BIND, nullptr) != 0)
            _exit(kCannotHide);
        int failures = 0;
        if (init_() != 0) failures |= 1;
        if (Compare(holder, holder) != 0) failures |= 2;
        uinit_();
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kCannotHide)
        GTEST_SKIP() << "cannot hide the detector files here (needs a mount namespace)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: init succeeded, 2: a compare scored";
    // The parent, which sees the files, is unaffected.
    ASSERT_NE(init_(), 0);
    EXPECT_EQ(Compare(holder, holder), 1000);
}

TEST_F(FaceLibrary, MatchKeepsTheCaptureFaceUnderTheFaceName) {
    ASSERT_NE(init_(), 0);
    const std::string capture = Changed("holder.jpg", "kq123", 0.9, 0, 20, 0, 1, 0);
    ASSERT_GE(Compare(Photo("holder.jpg"), capture), DYP_FACE_MATCH_SCORE);
    cv::Mat kept = images::ReadImage(dir_ + "kq123_face.jpg", images::Colour::kBgr);
    ASSERT_FALSE(kept.empty());
    EXPECT_GE(kept.cols, 100);
    EXPECT_EQ(access((dir_ + "kq123_face.jpg.part.jpg").c_str(), F_OK), -1);

    const std::string other = Changed("hopper.jpg", "other", 0.9, 0, 0, 0, 1, 0);
    ASSERT_LT(Compare(Photo("holder.jpg"), other), DYP_FACE_MATCH_SCORE);
    EXPECT_EQ(access((dir_ + "other_face.jpg").c_str(), F_OK), -1);
}

TEST_F(FaceLibrary, CardPhotoMatchesTheHolderInALiveFrame) {
    ASSERT_NE(init_(), 0);
    const std::string card = CardPhoto();
    // The faces in the whole photos are about 100 (Collins) and 240 (Hopper)
    // pixels wide.
    const std::string holder = LiveFrame("collins_full.jpg", 100, "live-holder");
    const std::string other = LiveFrame("hopper_full.jpg", 240, "live-other");
    EXPECT_GE(Compare(card, holder), DYP_FACE_MATCH_SCORE);
    ExpectAnotherPerson(Compare(card, other), "live-other");
}

// A 1920x1080 frame where the face is a twentieth of the width and turned
// 40 degrees: the upright face detector finds nothing (checked here with the
// same cascade; the engine's own test shows that its turned copies do not
// either), the small-face detector does, and the card photo matches the
// holder there and not another person.
TEST_F(FaceLibrary, CardPhotoMatchesASmallTurnedFaceInALiveFrame) {
    ASSERT_NE(init_(), 0);
    const std::string card = CardPhoto();
    // The faces in the whole photos are about 100 (Collins) and 240 (Hopper)
    // pixels wide; here 96.
    const struct {
        const char* photo;
        double scale, degrees;
        bool holder;
    } cases[] = {{"collins_full.jpg", 0.96, -40, true}, {"hopper_full.jpg", 0.4, 25, false}};
    for (const auto& c : cases) {
        const std::string frame = Changed(c.photo, std::string("small-") + c.photo, c.scale,
                                          c.degrees, 300, -150, 1, 0, cv::Size(1920, 1080));
        EXPECT_TRUE(UprightCascadeFaces(frame).empty())
            << c.photo << ": the upright detector finds it";
        const int score = Compare(card, frame);
        if (c.holder)
            EXPECT_GE(score, DYP_FACE_MATCH_SCORE) << c.photo;
        else
            ExpectAnotherPerson(score, c.photo);
    }
}

// A poster on the counter that the upright face detector takes for a face,
// larger than the real face elsewhere in the frame (checked here with the same
// cascade; the engine's own test shows that the landmark detector does not
// confirm it): the card photo matches the holder's face there and not another
// person's. Before the full-range detector was asked in this case, the poster
// was compared instead: the holder scored 565, as did another person.
TEST_F(FaceLibrary, CardPhotoMatchesASmallFaceBesideAFaceLikePoster) {
    ASSERT_NE(init_(), 0);
    const std::string card = CardPhoto();
    cv::Mat counter = face_tests::Counter();
    face_tests::PixelFacePoster().copyTo(counter(face_tests::kPosterPlace));
    // The faces' centres and widths in the whole photos; here 110 pixels wide.
    const struct {
        const char* photo;
        cv::Point2f face;
        float width;
        bool holder;
    } cases[] = {{"collins_full.jpg", {225.5f, 114.5f}, 99, true},
                 {"hopper_full.jpg", {265, 219}, 240, false}};
    for (const auto& c : cases) {
        const cv::Mat src = images::ReadImage(kFaces + c.photo, images::Colour::kBgr);
        ASSERT_FALSE(src.empty()) << c.photo;
        cv::Mat m = cv::getRotationMatrix2D(c.face, 0, 110 / c.width);
        m.at<double>(0, 2) += 1450 - c.face.x;
        m.at<double>(1, 2) += 520 - c.face.y;
        cv::Mat frame = counter.clone(), placed, mask;
        cv::warpAffine(src, placed, m, frame.size(), cv::INTER_AREA);
        cv::warpAffine(cv::Mat(src.size(), CV_8U, cv::Scalar(255)), mask, m, frame.size(),
                       cv::INTER_NEAREST);
        placed.copyTo(frame, mask);
        const std::string path = dir_ + "poster-" + c.photo;
        ASSERT_TRUE(WriteJpeg(path, frame, 85));

        const std::vector<cv::Rect> faces = UprightCascadeFaces(path, 96);
        ASSERT_FALSE(faces.empty()) << c.photo;
        const cv::Rect largest = *std::max_element(
            faces.begin(), faces.end(),
            [](const cv::Rect& a, const cv::Rect& b) { return a.area() < b.area(); });
        EXPECT_EQ(largest & face_tests::kPosterPlace, largest) << c.photo;
        EXPECT_GT(largest.width, 220) << c.photo;

        const int score = Compare(card, path);
        if (c.holder)
            EXPECT_GE(score, DYP_FACE_MATCH_SCORE) << c.photo;
        else
            ExpectAnotherPerson(score, c.photo);
    }
}

// A head tilted 30 degrees: the upright face detector alone finds nothing
// (checked here with the same cascade), the library still matches it.
TEST_F(FaceLibrary, TiltedFaceThatTheUprightDetectorMissesMatches) {
    ASSERT_NE(init_(), 0);
    const std::string tilted = Changed("holder.jpg", "tilted", 0.9, 30, 0, 0, 1, 0);
    EXPECT_TRUE(UprightCascadeFaces(tilted).empty())
        << "the upright detector finds it: the case shows nothing";
    EXPECT_GE(Compare(Photo("holder.jpg"), tilted), DYP_FACE_MATCH_SCORE);
    const std::string other = Changed("hopper.jpg", "other-tilted", 0.9, -30, 0, 0, 1, 0);
    ExpectAnotherPerson(Compare(Photo("holder.jpg"), other), "tilted");
}

// Half-covered faces, which the upright face cascade alone does not find
// (checked here with the same cascade): the landmark detector finds them. A
// mask leaves the eyes to compare; dark glasses in the capture do not, and
// the comparison is refused with the reason (on the card's photo they are
// compared, as the photo cannot be retaken).
TEST_F(FaceLibrary, CoveredFacesThatTheUprightDetectorMissesMatchUnlessTheEyesAreHidden) {
    ASSERT_NE(init_(), 0);
    const struct {
        const char* name;
        cv::Rect cover;       // in holder.jpg (300x400, face at about 78,98 150x150)
        const char* problem;  // why the capture is refused; "" when it is compared
    } cases[] = {
        {"mask", cv::Rect(60, 190, 190, 110), ""},
        {"dark-glasses", cv::Rect(60, 130, 190, 45), "dark-glasses"},
    };
    for (const auto& c : cases) {
        cv::Mat picture = images::ReadImage(kFaces + "holder.jpg", images::Colour::kBgr);
        ASSERT_FALSE(picture.empty());
        cv::rectangle(picture, c.cover, cv::Scalar(60, 40, 30), cv::FILLED);
        const std::string path = dir_ + c.name + ".jpg";
        ASSERT_TRUE(WriteJpeg(path, picture, 85));
        EXPECT_TRUE(UprightCascadeFaces(path).empty())
            << c.name << ": the upright detector finds it";
        if (*c.problem != '\0') {
            EXPECT_EQ(Compare(Photo("holder.jpg"), path), 0) << c.name;
            EXPECT_STREQ(lastProblem_(), c.problem);
            EXPECT_EQ(Compare(Photo("hopper.jpg"), path), 0) << c.name;
            EXPECT_STREQ(lastProblem_(), c.problem);
            EXPECT_GT(Compare(path, Photo("holder.jpg")), 0) << c.name << " on the card's photo";
            EXPECT_STREQ(lastProblem_(), "");
            continue;
        }
        EXPECT_GE(Compare(Photo("holder.jpg"), path), DYP_FACE_MATCH_SCORE) << c.name;
        EXPECT_STREQ(lastProblem_(), "");
        ExpectAnotherPerson(Compare(Photo("hopper.jpg"), path), c.name);
    }
}

// A copy of the library in a folder without its network's files (or with
// a damaged weights file) does not initialize and says which file it misses.
TEST_F(FaceLibrary, InitWithoutTheNetworkFilesFailsNamingTheFile) {
    const std::string copy = dir_ + "lib/";
    const std::string model = copy + "face-model/";
    ASSERT_EQ(
        std::system(("mkdir -p '" + model + "' && cp '" FACE_LIBRARY "' '" + copy + "'").c_str()),
        0);
    struct Case {
        const char* what;
        std::string prepare;
        std::string named;
    };
    const std::string manifest = "face_recognition_model-weights_manifest.json";
    const std::string weights = "face_recognition_model.bin";
    const std::string landmarks = "face_detection_short_range.tflite";
    const std::string smallFaces = "face_detection_full_range.tflite";
    const std::vector<Case> cases = {
        {"no files", "true", manifest},
        {"no weights", "cp '" FACE_MODEL_DIR "/" + manifest + "' '" + model + "'", weights},
        {"short weights",
         "head -c 100000 '" FACE_MODEL_DIR "/" + weights + "' > '" + model + weights + "'",
         manifest},
        // The manifest names the weights file; only a plain name in its own
        // folder is taken, even where the named file exists.
        {"no landmark model",
         "cp '" FACE_MODEL_DIR "/" + manifest + "' '" FACE_MODEL_DIR "/" + weights + "' '" + model +
             "'",
         landmarks},
        {"damaged landmark model",
         "head -c 5000 '" FACE_MODEL_DIR "/" + landmarks + "' > '" + model + landmarks + "'",
         landmarks},
        {"no small-face model", "cp '" FACE_MODEL_DIR "/" + landmarks + "' '" + model + "'",
         smallFaces},
        {"damaged small-face model",
         "head -c 20000 '" FACE_MODEL_DIR "/" + smallFaces + "' > '" + model + smallFaces + "'",
         smallFaces},
        {"weights outside the folder",
         "cp '" FACE_MODEL_DIR "/" + weights + "' '" + copy + "' && sed 's|\"" + weights +
             "\"|\"../" + weights + "\"|' '" FACE_MODEL_DIR "/" + manifest + "' > '" + model +
             manifest + "'",
         "bad file name '../" + weights + "'"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(std::system(c.prepare.c_str()), 0) << c.what;
        const std::string log = dir_ + "stderr.txt";
        // The library's stderr line, caught in a child process.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::FILE* out = std::freopen(log.c_str(), "w", stderr);
            void* lib = dlopen((copy + "DYPFaceRecognition.so").c_str(), RTLD_NOW | RTLD_LOCAL);
            if (out == nullptr || lib == nullptr) _exit(3);
            auto init = reinterpret_cast<DYPFaceInitFunc>(dlsym(lib, "DYPFaceInit"));
            auto compare = reinterpret_cast<DYPFaceCompareFunc>(dlsym(lib, "DYPFaceCompare"));
            int failures = 0;
            if (init() != 0) failures |= 1;
            if (compare(Photo("holder.jpg").c_str(), Photo("holder.jpg").c_str()) != 0)
                failures |= 2;
            std::fflush(stderr);
            _exit(failures);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.what << ": 1: init succeeded, 2: a compare scored";
        std::ifstream file(log);
        std::string line, more;
        std::getline(file, line);
        EXPECT_NE(line.find(c.named), std::string::npos) << c.what << ": " << line;
        EXPECT_FALSE(std::getline(file, more)) << c.what << ": one line only, not " << more;
    }
}

TEST_F(FaceLibrary, ConcurrentCallsGiveTheSameScores) {
    ASSERT_NE(init_(), 0);
    const int same = Compare(Photo("holder.jpg"), Photo("collins_full.jpg"));
    const int different = Compare(Photo("holder.jpg"), Photo("hopper.jpg"));
    std::vector<int> results(4, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            results[i] = i % 2 == 0 ? Compare(Photo("holder.jpg"), Photo("collins_full.jpg"))
                                    : Compare(Photo("holder.jpg"), Photo("hopper.jpg"));
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(results[0], same);
    EXPECT_EQ(results[2], same);
    EXPECT_EQ(results[1], different);
    EXPECT_EQ(results[3], different);
}

}  // namespace
