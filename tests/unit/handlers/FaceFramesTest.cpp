// CompareFace's frames: their file names, the mean of the frames compared,
// the best frame left as the capture.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "handlers/FaceFrames.h"
#include "handlers/ReplyText.h"
#include "support/TempDir.h"

namespace {

std::vector<handlers::FrameScore> Frames(
    std::initializer_list<std::pair<int, const char*>> scores) {
    std::vector<handlers::FrameScore> frames;
    int i = 0;
    for (const auto& [score, problem] : scores)
        frames.push_back({handlers::FrameFile("/t/kq123.jpg", i++), score, problem});
    return frames;
}

std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return in ? text.str() : "<none>";
}

}  // namespace

TEST(FaceFrames, FrameFilesAreTheCaptureThenNumbered) {
    EXPECT_EQ(handlers::FrameFile("/t/kq123.jpg", 0), "/t/kq123.jpg");
    EXPECT_EQ(handlers::FrameFile("/t/kq123.jpg", 1), "/t/kq123_1.jpg");
    EXPECT_EQ(handlers::FrameFile("/t/kq123.jpg", 2), "/t/kq123_2.jpg");
}

TEST(FaceFrames, TheMeanOfTheComparedFramesAndTheBest) {
    const struct {
        std::vector<handlers::FrameScore> frames;
        int match;
        std::size_t best;
        const char* problem;
    } cases[] = {
        {Frames({{650, ""}, {760, ""}, {770, ""}}), 726, 2, ""},
        {Frames({{800, ""}, {700, ""}}), 750, 0, ""},
        // A frame that could not be compared does not count.
        {Frames({{0, "blurred"}, {720, ""}, {740, ""}}), 730, 2, ""},
        // None compared: no score, and the last frame's reason.
        {Frames({{0, "turned"}, {0, "dark-glasses"}, {0, "dark-glasses"}}), 0, 0, "dark-glasses"},
        {Frames({{0, ""}}), 0, 0, ""},
        {{}, 0, 0, ""},
    };
    for (const auto& c : cases) {
        const handlers::FramesOutcome outcome = handlers::CombineFrames(c.frames);
        EXPECT_EQ(outcome.match, c.match);
        EXPECT_EQ(outcome.best, c.best);
        EXPECT_EQ(outcome.problem, c.problem);
    }
}

TEST(FaceFrames, TheBestFrameIsLeftAsTheCaptureAndTheOthersGo) {
    torvane_test::TempDir dir;
    const std::string capture = dir.Path("kq123.jpg");
    std::vector<handlers::FrameScore> frames;
    for (int i = 0; i < 3; ++i) {
        frames.push_back({handlers::FrameFile(capture, i), 700 + i, ""});
        std::ofstream(frames.back().file) << "frame " << i;
        std::ofstream(handlers::FaceImageName(frames.back().file)) << "face " << i;
    }
    handlers::KeepBestFrame(frames, 1, capture, true);
    EXPECT_EQ(Read(capture), "frame 1");
    EXPECT_EQ(Read(handlers::FaceImageName(capture)), "face 1");
    for (int i : {1, 2}) {
        EXPECT_EQ(Read(handlers::FrameFile(capture, i)), "<none>") << i;
        EXPECT_EQ(Read(handlers::FaceImageName(handlers::FrameFile(capture, i))), "<none>") << i;
    }
    // Without a match no face file stays.
    frames.resize(1);
    handlers::KeepBestFrame(frames, 0, capture, false);
    EXPECT_EQ(Read(capture), "frame 1");
    EXPECT_EQ(Read(handlers::FaceImageName(capture)), "<none>");
}

TEST(FaceFrames, ThreeTakenWithinHalfASecondThenEachScored) {
    torvane_test::TempDir dir;
    const std::string capture = dir.Path("kq123.jpg");
    std::vector<std::string> taken;
    const std::vector<handlers::FrameScore> frames = handlers::TakeFrames(
        capture, [&](const std::string& file) { taken.push_back(file); },
        [](const std::string& file, std::string& problem) {
            problem = "seen " + file;
            return 0;
        });
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(handlers::kFaceFrames));
    ASSERT_EQ(taken.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(taken[i], handlers::FrameFile(capture, static_cast<int>(i)));
        EXPECT_EQ(frames[i].problem, "seen " + taken[i]);
    }
}
