// Real cameras' habits that hurt stills and previews, against the fake
// kernel and its clock: a large sensor whose first frame takes seconds, black
// or all-zero first frames, a mode the camera refuses, a replug that udev
// finishes a moment later, two cameras on one USB bus, and a stall.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "V4l2Fixture.h"
#include "sources/v4l2/FrameCheck.h"
#include "sources/v4l2/Mjpeg.h"

namespace lumarrow {
namespace {

using fake_v4l2::CameraSpec;
using fake_v4l2::Shot;
using std::chrono::milliseconds;
using testing::HasSubstr;
using testing::Not;

// Gives the mean brightness of a JPEG, so a still can be compared with a settled reference frame
// and a white page can be told from a dark one.
double MeanOf(const std::vector<unsigned char>& jpeg) {
    return JpegMeanBrightness(jpeg.data(), jpeg.size());
}

// A frame from the camera, not a placeholder (YUYV frames carry no number).
template <typename Source>
bool CameraFrame(Source& source, bool got, unsigned long& placeholders) {
    // Compares the source's placeholder counter with the value seen on the previous call: if it
    // moved, the frame just returned was a placeholder. The stored value is updated even when no
    // frame came, so each increase is seen once. Callers start `placeholders` at 0, so a source
    // whose counter is already above 0 makes the first call count as a placeholder.
    const unsigned long now = source.counters().placeholders;
    const bool placeholder = now != placeholders;
    placeholders = now;
    return got && !placeholder;
}

// What a JPEG the source gave looks like, at its own size.
FrameVerdict VerdictOf(const std::vector<unsigned char>& jpeg) {
    // LookAtFrame needs the frame's size, so the JPEG is decoded first to learn it. If the header
    // can't be read, Decoded stays 0x0 and that is what LookAtFrame gets.
    const Decoded decoded = Decode(jpeg);
    return LookAtFrame(jpeg.data(), jpeg.size(), V4L2_PIX_FMT_MJPEG, decoded.width, decoded.height,
                       0)
        .verdict;
}

// One slow-sensor case. startupMs is how long the fake waits before its first frame,
// firstFrameSeconds goes into stillFirstFrameSeconds, and taken says whether Still must succeed or
// throw.
struct SlowSensorCase {
    const char* name;
    int startupMs;
    double firstFrameSeconds;  // still_first_frame
    bool taken;
};

// Each case plugs a fresh camera and unplugs it at the end, so MakeSource() finds camera 0 again.
// For example, with a 9000 ms startup and an 8 s limit the first frame comes too late: Still
// throws after about 8 s of fake time. With a 10 s limit the same camera is taken.
TEST_F(V4l2Test, StillWarmsUpFromTheFirstFrameOfASlowSensor) {
    const SlowSensorCase cases[] = {
        {"first frame after 2.6 s", 2600, 8, true},
        {"after 3.4 s", 3400, 8, true},
        {"after 4.0 s, the old per-frame limit", 4000, 8, true},
        {"after 9 s: more than the first frame may take", 9000, 8, false},
        {"after 9 s with still_first_frame=10", 9000, 10, true},
    };
    // A reference picture at the still's size. A still taken after warm-up must match its mean
    // brightness within 3, which the dark first frames of a settling sensor would not.
    const std::vector<unsigned char> settled = fake_v4l2::MakeJpeg(3264, 2448, 0);
    for (const SlowSensorCase& c : cases) {
        SCOPED_TRACE(c.name);
        CameraSpec spec = fake_v4l2::UvcDocumentCamera();
        spec.startup = milliseconds(c.startupMs);
        spec.settleFrames = 8;  // exposure settles over the first 8 frames
        // Plug returns the camera's number, which is needed to unplug it before the next case
        // plugs its own.
        const int camera = kernel_.Plug(spec);
        // settings_ is handed to the V4l2Source constructor, so it must be set before MakeSource.
        settings_.stillFirstFrameSeconds = c.firstFrameSeconds;
        auto source = MakeSource();
        const auto start = kernel_.Now();
        Frame still;
        // Every path must end this capture before the next case starts a new one, which is why the
        // successful branch reads and discards stderr.
        testing::internal::CaptureStderr();
        if (!c.taken) {
            EXPECT_THROW(source->Still(still), DeviceError);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_THAT(err, HasSubstr("no frame for the still in 8.0 s"));
            // With the manual clock, fake time moves only while the source waits, so the elapsed
            // time is the source's own wait: the 8 s limit, within 0.3 s.
            EXPECT_NEAR(Seconds(kernel_.Now() - start), 8.0, 0.3);
            kernel_.Unplug(camera);
            continue;
        }
        source->Still(still);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(Decode(still.jpeg).width, 3264);
        // The still cannot be older than the camera's startup delay.
        EXPECT_GE(Seconds(kernel_.Now() - start), c.startupMs / 1000.0);
        // The warm-up ran through at least as many frames as the exposure needs to settle
        // (settleFrames is 8).
        EXPECT_GE(source->counters().lastStillWarmupFrames, 8);
        EXPECT_NEAR(MeanOf(still.jpeg), MeanOf(settled), 3);  // not the dark first frame
        kernel_.Unplug(camera);
    }
}

// A blank-start case. yuyv picks the webcam instead of the document camera. The still size is 0x0
// for MJPEG, which asks for the largest mode, and 1280x720 for YUYV.
struct BlankStartCase {
    const char* name;
    bool yuyv;
    std::uint32_t stillWidth, stillHeight;
};

// The fake sends five blank frames first: black JPEGs for MJPEG, all-zero planes for YUYV. Every
// one of the first 20 camera frames the source returns must be judged kPicture, and so must the
// still.
TEST_F(V4l2Test, BlackOrGreenFirstFramesAreNeverShownNorTaken) {
    const BlankStartCase cases[] = {
        {"MJPEG, black first frames", false, 0, 0},
        {"YUYV, all-zero (green) first frames", true, 1280, 720},
    };
    for (const BlankStartCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The webcam is the second identity in the fixture, hence MakeSource(1) below for YUYV.
        CameraSpec spec = c.yuyv ? fake_v4l2::YuyvWebcam() : fake_v4l2::UvcDocumentCamera();
        spec.blankFrames = 5;
        const int camera = kernel_.Plug(spec);
        settings_.stillWidth = c.stillWidth;
        settings_.stillHeight = c.stillHeight;
        auto source = MakeSource(c.yuyv ? 1 : 0);
        source->Start();
        int shown = 0, pictures = 0;
        unsigned long placeholders = 0;
        // Counts only real camera frames, skipping placeholders, and stops after 20 or after 5 s
        // of fake time.
        RunUntil(*source, milliseconds(5000), [&](bool got, const Frame& frame) {
            if (!CameraFrame(*source, got, placeholders)) return false;
            ++shown;
            if (VerdictOf(frame.jpeg) == FrameVerdict::kPicture) ++pictures;
            return shown >= 20;
        });
        EXPECT_EQ(shown, 20);
        EXPECT_EQ(pictures, shown);  // none black or green
        // Proves the fake's blank frames reached the source and were dropped, rather than never
        // being sent.
        EXPECT_GE(source->counters().blank, 1u);
        Frame still;
        testing::internal::CaptureStderr();
        source->Still(still);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(VerdictOf(still.jpeg), FrameVerdict::kPicture);
        // The still's warm-up covered at least the five blank frames.
        EXPECT_GE(source->counters().lastStillWarmupFrames, 5);
        source->Stop();
        kernel_.Unplug(camera);
    }
}

// A plain white page must not be mistaken for a blank frame once real frames flow: its still is
// taken and stays bright (mean above 225).
TEST_F(V4l2Test, ABlankWhitePageIsAPictureOnceTheCameraHasWarmedUp) {
    for (const bool yuyv : {false, true}) {
        SCOPED_TRACE(yuyv ? "YUYV" : "MJPEG");
        CameraSpec spec = yuyv ? fake_v4l2::YuyvWebcam() : fake_v4l2::UvcDocumentCamera();
        spec.plainPage = true;
        const int camera = kernel_.Plug(spec);
        auto source = MakeSource(yuyv ? 1 : 0);
        source->Start();
        unsigned long placeholders = 0;
        // Waits for a real camera frame before the still, so the camera has warmed up.
        ASSERT_TRUE(RunUntil(*source, milliseconds(3000), [&](bool got, const Frame&) {
            return CameraFrame(*source, got, placeholders);
        }));
        Frame still;
        testing::internal::CaptureStderr();
        ASSERT_NO_THROW(source->Still(still));
        testing::internal::GetCapturedStderr();
        EXPECT_GT(MeanOf(still.jpeg), 225);
        source->Stop();
        kernel_.Unplug(camera);
    }
}

// A refusal case. request is the ioctl that fails with EIO, times is how often (-1 for every
// time), previewWidth is the preview width that must result, refusalsSeen is how many EIO calls
// the log must hold, and saysRefused is whether the refusal is reported.
struct RefusalCase {
    const char* name;
    unsigned long request;
    int times;
    std::uint32_t previewWidth;
    int refusalsSeen;
    bool saysRefused;
};

// A refused mode is tried twice and then the next smaller mode is used. When the refusal is
// permanent, two EIO calls are logged, the preview runs at 1280 and one message names the refusal.
// When the fake refuses only once, the retry succeeds: one EIO, 1920 wide, and no message.
TEST_F(V4l2Test, AModeTheCameraRefusesIsTriedTwiceThenTheNextOne) {
    const RefusalCase cases[] = {
        {"S_FMT refuses 1920x1080 every time", VIDIOC_S_FMT, -1, 1280, 2, true},
        {"S_PARM refuses it every time", VIDIOC_S_PARM, -1, 1280, 2, true},
        {"S_FMT refuses it once", VIDIOC_S_FMT, 1, 1920, 1, false},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        CameraSpec spec = fake_v4l2::UvcDocumentCamera();
        spec.refusals = {{V4L2_PIX_FMT_MJPEG, 1920, 1080, c.request, c.times}};
        const int camera = kernel_.Plug(spec);
        auto source = MakeSource();
        // Cleared after MakeSource, so only the calls made by Start and streaming are counted.
        kernel_.ClearCalls();
        testing::internal::CaptureStderr();
        source->Start();
        ASSERT_TRUE(RunUntilCameraFrame(*source, milliseconds(2000)));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(source->trouble(), V4l2Source::Trouble::kNone);
        EXPECT_EQ(source->previewFormat().width, c.previewWidth);
        const auto calls = kernel_.Calls();
        const std::string eio = c.request == VIDIOC_S_FMT ? "S_FMT EIO" : "S_PARM EIO";
        EXPECT_EQ(std::count(calls.begin(), calls.end(), eio), c.refusalsSeen);
        EXPECT_EQ(Occurrences(err, "the camera refused MJPG 1920x1080"), c.saysRefused ? 1 : 0)
            << err;
        // A refusal must not be handled as an unplug.
        EXPECT_THAT(err, Not(HasSubstr("disconnected")));
        source->Stop();
        kernel_.Unplug(camera);
    }
}

// The still's 3264x2448 mode is always refused on S_FMT. The still falls back to the next size,
// 2592x1944, records both the fallback and its reason, logs it, and the preview streams again
// afterwards.
TEST_F(V4l2Test, AStillWhoseModeIsRefusedFallsBackAndSaysSo) {
    CameraSpec spec = fake_v4l2::UvcDocumentCamera();
    spec.refusals = {{V4L2_PIX_FMT_MJPEG, 3264, 2448, VIDIOC_S_FMT, -1}};
    kernel_.Plug(spec);
    auto source = MakeSource();
    source->Start();
    ASSERT_TRUE(RunUntilCameraFrame(*source, milliseconds(2000)));
    Frame still;
    testing::internal::CaptureStderr();
    ASSERT_NO_THROW(source->Still(still));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Decode(still.jpeg).width, 2592);
    EXPECT_THAT(source->lastStillFallback(), HasSubstr("fell back to 2592x1944"));
    EXPECT_THAT(source->lastStillFallback(), HasSubstr("the camera refused MJPG 3264x2448"));
    EXPECT_THAT(err, HasSubstr("the still fell back to 2592x1944"));
    EXPECT_THAT(err, Not(HasSubstr("disconnected")));
    EXPECT_TRUE(RunUntilCameraFrame(*source, milliseconds(2000)));
}

// Every webcam mode is refused on S_FMT, so nothing can stream. The source must report kRefused at
// once, serve 1280-wide placeholders, throw on Still, and never log a disconnect.
TEST_F(V4l2Test, ACameraRefusingEveryModeSaysSoAndIsNeverDisconnected) {
    CameraSpec spec = fake_v4l2::YuyvWebcam();
    for (const fake_v4l2::FakeMode& mode : spec.modes)
        spec.refusals.push_back({mode.fourcc, mode.width, mode.height, VIDIOC_S_FMT, -1});
    kernel_.Plug(spec);
    auto source = MakeSource(1);
    testing::internal::CaptureStderr();
    source->Start();
    EXPECT_EQ(source->trouble(), V4l2Source::Trouble::kRefused);
    std::vector<unsigned char> placeholder;
    // The predicate never ends the run, so Next is called for the full 6 s. The last frame kept is
    // a placeholder, since no mode streams.
    RunUntil(*source, milliseconds(6000), [&](bool got, const Frame& frame) {
        if (got) placeholder = frame.jpeg;
        return false;
    });
    Frame still;
    EXPECT_THROW(source->Still(still), DeviceError);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Decode(placeholder).width, 1280);
    EXPECT_EQ(source->trouble(), V4l2Source::Trouble::kRefused);
    EXPECT_THAT(err, HasSubstr("the camera refused YUYV"));
    EXPECT_THAT(err, Not(HasSubstr("disconnected")));
}

// A replug case. udev says whether the fake runs udev, and awayMs is how long the camera stays
// unplugged.
struct ReplugCase {
    const char* name;
    bool udev;
    int awayMs;  // how long the camera is away
};

// After a replug the node belongs to root with mode 0600 for udevDelay. Whatever the time away and
// whether or not udev runs, the first camera frame must come within 1 s of the node becoming
// usable, with no permission advice logged in between.
TEST_F(V4l2Test, ReplugStreamsWithinASecondOfTheNodeBecomingUsable) {
    const ReplugCase cases[] = {
        {"with udev, back after 0.3 s", true, 300},
        {"with udev, back after 3.9 s", true, 3900},
        {"with udev, back after 7.3 s", true, 7300},
        {"without udev, back after 1.7 s", false, 1700},
        {"without udev, back after 7.3 s", false, 7300},
    };
    for (const ReplugCase& c : cases) {
        SCOPED_TRACE(c.name);
        kernel_.UdevRunning(c.udev);
        CameraSpec spec = fake_v4l2::UvcDocumentCamera();
        spec.udevDelay = milliseconds(100);  // root's 0600 for 100 ms after each plug
        const int camera = kernel_.Plug(spec);
        // Moving the clock 200 ms past the plug, beyond the 100 ms udevDelay, means the first open
        // finds the node already usable.
        kernel_.UseManualClock();
        kernel_.AdvanceClock(milliseconds(200));
        auto source = MakeSource();
        source->Start();
        ASSERT_TRUE(RunUntilCameraFrame(*source, milliseconds(2000)));
        testing::internal::CaptureStderr();
        kernel_.Unplug(camera);
        // Keeps calling Next for the whole time the camera is away.
        RunUntil(*source, milliseconds(c.awayMs), [](bool, const Frame&) { return false; });
        kernel_.Replug(camera);
        // The moment the replugged node stops being root's.
        const auto usable = kernel_.Now() + spec.udevDelay;
        ASSERT_TRUE(RunUntilCameraFrame(*source, milliseconds(6000)));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_LE(Seconds(kernel_.Now() - usable), 1.0);
        EXPECT_THAT(err, Not(HasSubstr("no permission")));  // udev had not finished
        EXPECT_THAT(err, Not(HasSubstr("'root'")));
        source->Stop();
        kernel_.Unplug(camera);
    }
}

TEST_F(V4l2Test, ACameraBackWithoutPermissionIsAdvisedOnceNotAtEachLook) {
    CameraSpec spec = fake_v4l2::UvcDocumentCamera();
    const int camera = kernel_.Plug(spec);
    auto source = MakeSource();
    source->Start();
    ASSERT_TRUE(RunUntilCameraFrame(*source, milliseconds(2000)));
    testing::internal::CaptureStderr();
    kernel_.Unplug(camera);
    kernel_.SetPermitted(camera, false);  // back, but this user is not in its group
    kernel_.Replug(camera);
    RunUntil(*source, milliseconds(20000), [](bool, const Frame&) { return false; });
    kernel_.SetPermitted(camera, true);
    ASSERT_TRUE(RunUntilCameraFrame(*source, milliseconds(6000)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Occurrences(err, "no permission to open the camera"), 1) << err;
    EXPECT_THAT(err, HasSubstr("group 'video'"));
}

struct AdviceCase {
    const char* name;
    std::string group;  // the group udev gives the node
    bool udevSaysDone;
    int ageMs;           // since the node's last change
    const char* advice;  // nullptr: none yet
};

// Without udev's announcement, advice waits until the node is over a second old: nothing at 50 ms
// or 0.9 s, advice at 1.1 s. Once udev has announced the node, advice comes at once. A node left
// in group root gets "no udev rule gives access". No case may name 'root' in its output.
TEST_F(V4l2Test, PermissionAdviceWaitsForUdevAndNeverNamesRoot) {
    const AdviceCase cases[] = {
        {"50 ms after the node was made", "video", false, 50, nullptr},
        {"0.9 s after, its group given", "video", false, 900, nullptr},
        {"1.1 s after", "video", false, 1100, "group 'video'"},
        {"udev announced it", "video", true, 50, "group 'video'"},
        {"udev left it to root", "root", true, 50, "no udev rule gives access"},
        {"still root's 2 s after", "root", false, 2000, "no udev rule gives access"},
    };
    for (const AdviceCase& c : cases) {
        SCOPED_TRACE(c.name);
        CameraSpec spec = fake_v4l2::UvcDocumentCamera();
        // Denied even once the node has its final group, so discovery finds nothing in every case.
        spec.permitted = false;  // this user may not open it even then
        spec.nodeGroup = c.group;
        const int camera = kernel_.Plug(spec);
        kernel_.UseManualClock();
        kernel_.AdvanceClock(milliseconds(c.ageMs));
        testing::internal::CaptureStderr();
        // nullptr means no camera counts as already known. The last argument says whether udev has
        // announced that it is done with the node.
        EXPECT_TRUE(DiscoverCameras(roots_, kernel_, nullptr, c.udevSaysDone).empty());
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.advice == nullptr) {
            EXPECT_THAT(err, Not(HasSubstr("no permission"))) << err;
        } else {
            EXPECT_THAT(err, HasSubstr(c.advice)) << err;
        }
        EXPECT_THAT(err, Not(HasSubstr("'root'")));
        kernel_.Unplug(camera);
    }
}

// The first discovery sees a fresh node that still belongs to root and says nothing. After 150 ms,
// past the 100 ms udevDelay, the node is in group 'video' and the second discovery gives the
// advice. Across both calls it must appear exactly once.
TEST_F(V4l2Test, AdviceOnceUdevChangedTheNodesGroup) {
    CameraSpec spec = fake_v4l2::UvcDocumentCamera();
    spec.permitted = false;
    spec.udevDelay = milliseconds(100);
    kernel_.Plug(spec);
    kernel_.UseManualClock();
    testing::internal::CaptureStderr();
    DiscoverCameras(roots_, kernel_, nullptr);  // root's node, 0 ms old: nothing said
    kernel_.AdvanceClock(milliseconds(150));    // udev gave it 'video'
    DiscoverCameras(roots_, kernel_, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Occurrences(err, "camera " + roots_.dev +
                                   "/video0. Add your user to the group "
                                   "'video'"),
              1)
        << err;
}

// How the webcam gives back its share of the bus: another source in this process stops, the webcam
// is unplugged, or a separate opener of the device stops.
enum class Release { kTorvaneStops, kUnplugged, kOtherProgramStops };

// withinSeconds is the most fake time allowed between the release and the preview's return to 1920
// wide.
struct BusCase {
    const char* name;
    Release release;
    double withinSeconds;
};

// Both cameras are on bus "1", whose bandwidth is capped, and the webcam already streams 640x480.
// The document camera's preview steps down to 1280, and its still falls back, citing bandwidth.
// After the release, the preview must reach 1920 again without a single placeholder: within 1.5 s
// when this process or an unplug frees the bus, within 16.5 s when a separate opener stops. The
// next still is full size again.
TEST_F(V4l2Test, ThePreviewTakesItsModeBackWhenTheBusHasRoom) {
    const BusCase cases[] = {
        {"Torvane stops streaming from the other camera", Release::kTorvaneStops, 1.5},
        {"the other camera is unplugged", Release::kUnplugged, 1.5},
        {"another program stops its camera", Release::kOtherProgramStops, 16.5},
    };
    for (const BusCase& c : cases) {
        SCOPED_TRACE(c.name);
        kernel_.UdevRunning(true);
        const int document = kernel_.Plug(fake_v4l2::UvcDocumentCamera());  // on 1-2
        const int webcam = kernel_.Plug(fake_v4l2::YuyvWebcam());           // on 1-3
        kernel_.SetBusBandwidth("1", 30'000'000);
        // Made in every case so that other->Stop() at the end is valid. In the other branch it is
        // remade once the 640x480 preview settings are in place.
        auto other = MakeSource(1);
        std::unique_ptr<V4l2Device> program;
        if (c.release == Release::kOtherProgramStops) {
            // A bare device that streams YUYV 640x480 at 30 fps with 2 buffers outside any
            // V4l2Source, standing for another program.
            program = std::make_unique<V4l2Device>(kernel_);
            program->Open(kernel_.CaptureNode(webcam));
            program->SetFormat(V4L2_PIX_FMT_YUYV, 640, 480);
            program->SetInterval({1, 30});
            program->StartStreaming(2);
        } else {
            settings_.previewWidth = 640;
            settings_.previewHeight = 480;
            other = MakeSource(1);
            other->Start();
            unsigned long placeholders = 0;
            ASSERT_TRUE(RunUntil(*other, milliseconds(2000), [&](bool got, const Frame&) {
                return CameraFrame(*other, got, placeholders);
            }));
            EXPECT_EQ(other->previewFormat().width, 640u);
            // Back to defaults, so the document camera's source below asks for its usual modes.
            settings_ = RealCameraSettings();
        }
        auto source = MakeSource(0);
        testing::internal::CaptureStderr();
        source->Start();
        ASSERT_TRUE(RunUntilCameraFrame(*source, milliseconds(2000)));
        EXPECT_EQ(source->previewFormat().width, 1280u);  // stepped down
        // A still tries the full size first, and falls back, saying so.
        Frame still;
        source->Still(still);
        EXPECT_LT(Decode(still.jpeg).width, 3264);
        EXPECT_THAT(source->lastStillFallback(), HasSubstr("not enough USB bandwidth"));
        ASSERT_TRUE(RunUntilCameraFrame(*source, milliseconds(2000)));

        if (c.release == Release::kTorvaneStops) other->Stop();
        if (c.release == Release::kUnplugged) kernel_.Unplug(webcam);
        if (c.release == Release::kOtherProgramStops) program.reset();
        const auto released = kernel_.Now();
        bool placeholder = false;
        // Waits for a real 1920-wide frame and notes any placeholder returned along the way.
        ASSERT_TRUE(RunUntil(*source, milliseconds(20000), [&](bool got, const Frame& frame) {
            placeholder = placeholder || (got && SequenceOf(frame.jpeg) == UINT32_MAX);
            return got && SequenceOf(frame.jpeg) != UINT32_MAX && Decode(frame.jpeg).width == 1920;
        }));
        EXPECT_LE(Seconds(kernel_.Now() - released), c.withinSeconds);
        EXPECT_FALSE(placeholder);  // never a blank while trying
        // The still has its full size again.
        source->Still(still);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(Decode(still.jpeg).width, 3264);
        // The new still had no fallback. The captured log still holds the message from the first
        // still, because the capture spans both.
        EXPECT_EQ(source->lastStillFallback(), "");
        EXPECT_THAT(err, HasSubstr("the still fell back to"));
        source->Stop();
        other->Stop();
        kernel_.Unplug(document);
        kernel_.Unplug(webcam);
        kernel_.SetBusBandwidth("1", 0);
    }
}

// While the camera is stalled, placeholders must start within 2.3 s of the last real frame, follow
// each other at most 1.3 s apart, and still be coming 8 s in. Trouble is kNoSignal throughout and
// goes back to kNone once frames return.
TEST_F(V4l2Test, NoSignalShowsTwoSecondsAfterTheLastFrameAndStaysThroughTheRestarts) {
    const int camera = kernel_.Plug(fake_v4l2::UvcDocumentCamera());
    auto source = MakeSource();
    source->Start();
    ASSERT_TRUE(RunUntilCameraFrame(*source, milliseconds(2000)));
    const auto lastFrame = kernel_.Now();
    kernel_.Stall(camera, true);
    testing::internal::CaptureStderr();
    std::vector<double> shown;  // seconds after the last frame
    RunUntil(*source, milliseconds(9000), [&](bool got, const Frame& frame) {
        if (got && SequenceOf(frame.jpeg) == UINT32_MAX)
            shown.push_back(Seconds(kernel_.Now() - lastFrame));
        // Checked only past 2.3 s, leaving margin over the 2 s at which no-signal begins.
        if (Seconds(kernel_.Now() - lastFrame) > 2.3) {
            EXPECT_EQ(source->trouble(), V4l2Source::Trouble::kNoSignal);
        }
        return false;
    });
    kernel_.Stall(camera, false);
    ASSERT_TRUE(RunUntilCameraFrame(*source, milliseconds(6000)));
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(shown.empty());
    EXPECT_LE(shown.front(), 2.3);
    for (std::size_t i = 1; i < shown.size(); ++i)
        EXPECT_LE(shown[i] - shown[i - 1], 1.3) << "a gap after " << shown[i - 1] << " s";
    EXPECT_GE(shown.back(), 8.0);
    EXPECT_EQ(source->trouble(), V4l2Source::Trouble::kNone);
}

// Two scripted runs of buffers flagged as errored, 12 and then 7. The end of each run is logged
// with its length and the running total: 12, then 12 + 7 = 19. skipFrames is 0, so the skipped
// startup frames do not hide any of them.
TEST_F(V4l2Test, TheEndOfARunOfDamagedBuffersIsLoggedWithItsLength) {
    const int camera = kernel_.Plug(fake_v4l2::UvcDocumentCamera());
    settings_.skipFrames = 0;
    auto source = MakeSource();
    source->Start();
    ASSERT_TRUE(RunUntilCameraFrame(*source, milliseconds(1000)));
    testing::internal::CaptureStderr();
    for (const int run : {12, 7}) {
        kernel_.Script(camera, std::vector<Shot>(static_cast<std::size_t>(run), Shot::kErrorFlag));
        // A good frame is what ends a run, so waiting for one makes the run's log line appear
        // before the next script begins.
        ASSERT_TRUE(RunUntilCameraFrame(*source, milliseconds(3000)));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("a run of 12 damaged frame(s) ended; 12 flagged so far"));
    EXPECT_THAT(err, HasSubstr("a run of 7 damaged frame(s) ended; 19 flagged so far"));
}

}  // namespace
}  // namespace lumarrow
