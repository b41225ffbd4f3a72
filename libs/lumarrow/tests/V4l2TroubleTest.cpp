// Real cameras as they misbehave, against the fake kernel and its clock: a
// camera that stops sending, runs of damaged buffers, a bus without the
// bandwidth for a mode, a camera held by another program, nodes without a
// usable format, controls, stills that wait for the picture to settle, and
// the fake's own rules where uvcvideo's differ from a naive kernel's.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "V4l2Fixture.h"
#include "sources/v4l2/Mjpeg.h"
#include "system/Hotplug.h"

namespace lumarrow {
namespace {

using fake_v4l2::CameraSpec;
using fake_v4l2::Shot;
using std::chrono::milliseconds;
using testing::HasSubstr;
using testing::Not;

// What follows `mark` in the fake's calls.
std::vector<std::string> CallsAfter(const std::vector<std::string>& calls, std::size_t mark) {
    // The mark is clamped to the list's size, so a mark taken before the call list was cleared and
    // is now past its end gives an empty result. For example, with 5 calls and a mark of 7, the
    // copy starts at begin()+5.
    return std::vector<std::string>(calls.begin() + std::min(mark, calls.size()), calls.end());
}

// One row of the table below: a label for SCOPED_TRACE and the verdict TakeMjpeg must give under
// each of the three MjpegCheck settings.
struct MjpegCase {
    const char* frame;
    MjpegVerdict strict, padded, tolerant;
};

// A well-formed JPEG and four damaged copies of it each go through TakeMjpeg under the strict,
// padded and tolerant settings, and each verdict is checked.
TEST(Mjpeg, ThreeSettingsOnFramesAsCamerasSendThem) {
    const std::vector<unsigned char> good = fake_v4l2::MakeJpeg(160, 120, 4);
    std::vector<unsigned char> zeros = good, garbage = good, cut = good, headersOnly = good;
    // 4096 zero bytes follow the picture's end, as a camera pads a fixed-size buffer.
    zeros.resize(good.size() + 4096, 0);
    // 3000 bytes of a repeating non-zero pattern stand for a buffer's leftover contents after the
    // end marker.
    for (int i = 0; i < 3000; ++i) garbage.push_back(static_cast<unsigned char>(i * 7));
    // Multiplying before dividing keeps the integer cut at 60 percent. A 10000-byte picture
    // becomes 6000 bytes and loses its end.
    cut.resize(good.size() * 6 / 10);
    headersOnly.resize(300);
    // Reading across the rows, strict takes only the exact picture. Padded also takes trailing
    // bytes but not a cut. Tolerant also takes a cut. Padded and tolerant both report a
    // headers-only frame as kNoScan.
    const std::pair<std::vector<unsigned char>, MjpegCase> cases[] = {
        {good, {"good", MjpegVerdict::kGood, MjpegVerdict::kGood, MjpegVerdict::kGood}},
        {zeros,
         {"zeros after the EOI", MjpegVerdict::kNoEnd, MjpegVerdict::kGood, MjpegVerdict::kGood}},
        {garbage,
         {"old bytes after the EOI", MjpegVerdict::kNoEnd, MjpegVerdict::kGood,
          MjpegVerdict::kGood}},
        {cut, {"cut short", MjpegVerdict::kNoEnd, MjpegVerdict::kNoEnd, MjpegVerdict::kGood}},
        {headersOnly,
         {"no scan", MjpegVerdict::kNoEnd, MjpegVerdict::kNoScan, MjpegVerdict::kNoScan}},
    };
    for (const auto& [bytes, expected] : cases) {
        SCOPED_TRACE(expected.frame);
        const std::pair<MjpegCheck, MjpegVerdict> settings[] = {
            {MjpegCheck::kStrict, expected.strict},
            {MjpegCheck::kPadded, expected.padded},
            {MjpegCheck::kTolerant, expected.tolerant}};
        for (const auto& [check, verdict] : settings) {
            std::vector<unsigned char> out;
            EXPECT_EQ(TakeMjpeg(bytes.data(), bytes.size(), 64, check, out), verdict);
            // The output is compared only where the frame is at least the picture's full length.
            // This leaves out the cut frame, whose tolerant result cannot equal the whole picture.
            if (verdict == MjpegVerdict::kGood && bytes.size() >= good.size()) {
                EXPECT_EQ(out, good);  // exactly the picture, padding left out
            }
        }
    }
}

TEST(Modes, StillWeighsRateAndFormatAndPreviewMatchesItsShape) {
    const std::uint32_t mj = V4L2_PIX_FMT_MJPEG, yu = V4L2_PIX_FMT_YUYV;
    Mode chosen;
    // A 1 fps YUYV mode a little larger loses to a fast MJPEG one ...
    ASSERT_TRUE(ChooseStill({M(yu, 3840, 2160, {1}), M(mj, 3264, 2448, {15})}, {0, 0}, chosen));
    EXPECT_EQ(chosen.fourcc, mj);
    // ... a fast enough uncompressed one with a quarter more pixels wins ...
    ASSERT_TRUE(ChooseStill({M(yu, 4000, 3000, {5}), M(mj, 3264, 2448, {15})}, {0, 0}, chosen));
    EXPECT_EQ(chosen.fourcc, yu);
    // ... and with only slow modes the largest is taken.
    ASSERT_TRUE(ChooseStill({M(yu, 3840, 2160, {1}), M(yu, 640, 480, {2})}, {0, 0}, chosen));
    EXPECT_EQ(chosen.width, 3840u);

    // The preview takes the still's 4:3 where it has enough pixels.
    const std::vector<Mode> modes = {M(mj, 1920, 1080, {30}), M(mj, 1600, 1200, {30}),
                                     M(mj, 640, 480, {30}), M(mj, 3264, 2448, {15})};
    // The arguments are a 1920x1200 target, a 15 fps floor and the still's 3264x2448 shape. The
    // 4:3 mode 1600x1200 is expected over the 16:9 1920x1080.
    ASSERT_TRUE(ChoosePreview(modes, {1920, 1200}, 15, chosen, {3264, 2448}));
    EXPECT_EQ(chosen.width, 1600u);
    // The same modes and still shape with a 1080-line target give 1920x1080 instead of a 4:3 mode.
    ASSERT_TRUE(ChoosePreview(modes, {1920, 1080}, 15, chosen, {3264, 2448}));
    EXPECT_EQ(chosen.width, 1920u);  // 640x480 has too few pixels
    // Without the trailing still-shape argument, shape plays no part and the widest mode is
    // expected.
    ASSERT_TRUE(ChoosePreview(modes, {1920, 1200}, 15, chosen));
    EXPECT_EQ(chosen.width, 1920u);  // no shape asked for

    // Bandwidth: only the rates under the ceiling stay.
    const std::vector<Mode> kept =
        WithinBandwidth({M(yu, 640, 480, {30, 15}), M(yu, 1280, 720, {10})}, 640 * 480 * 2 * 20);
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_EQ(kept[0].intervals.size(), 1u);
    EXPECT_EQ(kept[0].intervals[0].denominator, 15u);
}

// One devices.ini case: the lines put under [cameras] and the RealCameraSettings values they must
// load as.
struct IniCase {
    const char* lines;
    MjpegCheck mjpeg;
    double warmup, stall;
    ControlSetting::Kind exposure, powerLine;
    int powerLineValue;
    bool cameraZoom;
};

TEST(DevicesIni, CameraKeysAndTheirDefaults) {
    using K = ControlSetting::Kind;
    // The empty row gives the defaults. The third row shows clamping: a warm-up of 99 reads as 10
    // and a stall timeout of 0 reads as 0.5, while exposure=off reads as kAuto. The fourth row
    // shows unreadable values keeping their defaults, while a bare number such as exposure=300
    // becomes kValue.
    const IniCase cases[] = {
        {"", MjpegCheck::kPadded, 2.0, 2.0, K::kAuto, K::kValue, 50, true},
        {"mjpeg=strict\nstill_warmup=0.5\nstall_timeout=5\nexposure=leave\npower_line=off\n"
         "zoom=software",
         MjpegCheck::kStrict, 0.5, 5.0, K::kLeave, K::kValue, 0, false},
        {"mjpeg=tolerant\nstill_warmup=99\nstall_timeout=0\nexposure=off\npower_line=60",
         MjpegCheck::kTolerant, 10.0, 0.5, K::kAuto, K::kValue, 60, true},
        {"mjpeg=what\nstill_warmup=soon\nexposure=300\npower_line=leave", MjpegCheck::kPadded, 2.0,
         2.0, K::kValue, K::kLeave, 0, true},
    };
    torvane_test::TempDir folder;
    const std::string file = folder.Path("devices.ini");
    for (const IniCase& c : cases) {
        SCOPED_TRACE(c.lines);
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before it is loaded. Each case overwrites the file.
        std::ofstream(file) << "[cameras]\n" << c.lines << "\n";
        // The variable points LoadDevicesConfig at the temporary file. It is unset right after
        // loading so that later tests read their usual config.
        setenv("LUMARROW_DEVICES", file.c_str(), 1);
        const RealCameraSettings real = LoadDevicesConfig().real;
        unsetenv("LUMARROW_DEVICES");
        EXPECT_EQ(real.mjpeg, c.mjpeg);
        EXPECT_DOUBLE_EQ(real.stillWarmupSeconds, c.warmup);
        EXPECT_DOUBLE_EQ(real.stallSeconds, c.stall);
        EXPECT_EQ(real.exposure.kind, c.exposure);
        EXPECT_EQ(real.powerLine.kind, c.powerLine);
        // The value is compared only for kValue rows, since it has no meaning under kLeave. This
        // is why the fourth row's 0 is never checked.
        if (c.powerLine == K::kValue) {
            EXPECT_EQ(real.powerLine.value, c.powerLineValue);
        }
        EXPECT_EQ(real.cameraZoom, c.cameraZoom);
    }
}

// One watchdog case: the camera's only rate and when the silence must be noticed.
struct StallCase {
    const char* name;
    std::uint32_t fps;
    double limitSeconds;  // 2 s, or 3 frame intervals when that is longer
};

// After a camera stalls, the first watchdog trip restarts streaming in place. A second trip
// reopens the device while placeholders show. Once frames resume, one warning and one recovery
// message are logged. This runs at a fast rate and at a slow rate.
TEST_F(V4l2Test, WatchdogRestartsThenReopensASilentCameraAndItsFramesComeBack) {
    // At 30 fps three intervals are 0.1 s, so the 2 s floor applies. At 1 fps three intervals are
    // 3 s, which is longer than 2 s.
    const StallCase cases[] = {{"30 fps", 30, 2.0}, {"1 fps", 1, 3.0}};
    for (const StallCase& c : cases) {
        SCOPED_TRACE(c.name);
        CameraSpec spec = fake_v4l2::UvcDocumentCamera();
        // With a single mode and rate, the watchdog limit depends only on the case's fps.
        spec.modes = {{V4L2_PIX_FMT_MJPEG, 1280, 720, {c.fps}}};
        const int camera = kernel_.Plug(spec);
        settings_.skipFrames = 0;
        auto source = MakeSource();
        source->Start();
        ASSERT_TRUE(RunUntilCameraFrame(*source, milliseconds(3000)));
        // The stall is timed from the fake clock at the last real frame, so the measured delay
        // covers the watchdog's wait alone.
        const auto lastFrame = kernel_.Now();
        kernel_.Stall(camera, true);
        // Only calls made after this point are inspected, so the start-up's own STREAMON does not
        // count.
        const std::size_t mark = kernel_.Calls().size();
        testing::internal::CaptureStderr();
        ASSERT_TRUE(RunUntil(*source, milliseconds(5000),
                             [&](bool, const Frame&) { return source->counters().stalls > 0; }));
        const double noticed = Seconds(kernel_.Now() - lastFrame);
        EXPECT_GE(noticed, c.limitSeconds);
        // The 0.25 s slack allows for the loop's polling steps around the limit.
        EXPECT_LE(noticed, c.limitSeconds + 0.25);
        // Restarted in place: STREAMOFF and STREAMON on the same buffers.
        std::vector<std::string> calls = CallsAfter(kernel_.Calls(), mark);
        EXPECT_THAT(calls, testing::IsSupersetOf({"STREAMOFF", "STREAMON"}));
        // The absence of REQBUFS 0 shows the buffers were kept rather than freed for a full
        // reopen.
        EXPECT_THAT(calls, Not(testing::Contains("REQBUFS 0")));
        // Still silent: reopened, with back-off, while "no signal" shows.
        EXPECT_EQ(source->trouble(), V4l2Source::Trouble::kNoSignal);
        ASSERT_TRUE(RunUntil(*source, milliseconds(10000),
                             [&](bool, const Frame&) { return source->counters().stalls > 1; }));
        // The loop runs for 3 s with a predicate that never stops it, giving the reopen and its
        // back-off time to happen. Its result is ignored.
        RunUntil(*source, milliseconds(3000), [](bool, const Frame&) { return false; });
        calls = CallsAfter(kernel_.Calls(), mark);
        EXPECT_THAT(calls, testing::Contains("close video0"));
        EXPECT_THAT(calls, testing::Contains("open video0"));
        EXPECT_GE(source->counters().placeholders, 2u);
        kernel_.Stall(camera, false);
        ASSERT_TRUE(RunUntilCameraFrame(*source, milliseconds(10000)));
        const std::string err = testing::internal::GetCapturedStderr();
        // The whole stall, with both watchdog trips, must yield exactly one "no frame for" line,
        // and the stall must never be reported as a disconnect.
        EXPECT_EQ(Occurrences(err, "no frame for"), 1) << err;
        EXPECT_THAT(err, HasSubstr("frames again"));
        EXPECT_THAT(err, Not(HasSubstr("disconnected")));
        source->Stop();
        // Unplugging at the end of each case leaves the fake without a camera before the next case
        // plugs its own.
        kernel_.Unplug(camera);
    }
}

// A still requested while the camera is silent throws DeviceError after 8 to 8.5 s on the fake
// clock, rather than hanging.
TEST_F(V4l2Test, StillDuringAStallFailsWithinItsLimit) {
    const int camera = kernel_.Plug(fake_v4l2::UvcDocumentCamera());
    auto source = MakeSource();
    source->Start();
    ASSERT_TRUE(RunUntilCameraFrame(*source, milliseconds(3000)));
    kernel_.Stall(camera, true);
    testing::internal::CaptureStderr();
    const auto start = kernel_.Now();
    Frame still;
    EXPECT_THROW(source->Still(still), DeviceError);
    // The captured text is read only to end the capture.
    testing::internal::GetCapturedStderr();
    const double took = Seconds(kernel_.Now() - start);
    EXPECT_GE(took, 8.0);  // the first frame of the full size may take that long
    EXPECT_LE(took, 8.5);
}

// One case of error-flagged buffers: whether the driver drops them, how many come in a row, and
// the counters expected afterwards.
struct ErrorRunCase {
    const char* name;
    bool driverDrops;  // Linux before 6.9
    int run;           // damaged frames in a row, at 30 fps
    bool stall;
    unsigned long counted;
};

TEST_F(V4l2Test, DamagedBuffersAreCountedAndALongRunIsAStall) {
    // At 30 fps, 10 frames last about 0.33 s, well under the 2 s watchdog, while 90 frames last 3
    // s. When the driver drops the flagged buffers, none reach the source and 0 are counted, yet
    // the silence still trips the watchdog.
    const ErrorRunCase cases[] = {
        {"passed on, a short run", false, 10, false, 10},
        {"passed on, longer than the watchdog", false, 90, true, 90},
        {"dropped by the driver, longer than the watchdog", true, 90, true, 0},
    };
    for (const ErrorRunCase& c : cases) {
        SCOPED_TRACE(c.name);
        CameraSpec spec = fake_v4l2::UvcDocumentCamera();
        spec.dropsErrorBuffers = c.driverDrops;
        const int camera = kernel_.Plug(spec);
        settings_.skipFrames = 0;
        auto source = MakeSource();
        source->Start();
        ASSERT_TRUE(RunUntilCameraFrame(*source, milliseconds(1000)));
        // The next run of frames from the fake carry the error flag.
        kernel_.Script(camera,
                       std::vector<Shot>(static_cast<std::size_t>(c.run), Shot::kErrorFlag));
        testing::internal::CaptureStderr();
        // Waiting for a good frame means the whole damaged run has passed through before the
        // counters are read.
        ASSERT_TRUE(RunUntilCameraFrame(*source, milliseconds(10000)));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(source->counters().errorBuffers, c.counted);
        EXPECT_EQ(source->counters().stalls > 0, c.stall);
        // One warning for the run, not one a frame.
        EXPECT_EQ(Occurrences(err, "flagged as damaged"), c.counted > 0 ? 1 : 0) << err;
        source->Stop();
        kernel_.Unplug(camera);
    }
}

// A bandwidth failure, whether reported as ENOSPC or EIO, must lead to a lower rate or size and
// never to a disconnect. This covers preview start, a restart under a tighter limit, and a still.
TEST_F(V4l2Test, NotEnoughBandwidthStepsDownAndIsNeverADisconnect) {
    for (const int error : {ENOSPC, EIO}) {
        SCOPED_TRACE(error);
        CameraSpec spec = fake_v4l2::UvcDocumentCamera();
        spec.bandwidthError = error;
        // At about 31 MB/s for 30 fps, 15 fps needs about 15.5 MB/s, which fits under 20. At the
        // 10 MB/s used later, 1920x1080 no longer fits at either rate.
        spec.bandwidth = 20'000'000;  // 1920x1080 MJPEG at 30 fps needs about 31 MB/s on the fake
        const int camera = kernel_.Plug(spec);
        settings_.skipFrames = 0;
        auto source = MakeSource();
        testing::internal::CaptureStderr();
        source->Start();
        // The same size at the slower rate fits.
        EXPECT_EQ(source->trouble(), V4l2Source::Trouble::kNone);
        EXPECT_EQ(source->previewFormat().width, 1920u);
        // S_PARM 1/15 sets a frame interval of 1/15 s, that is 15 fps.
        EXPECT_THAT(kernel_.Calls(), testing::Contains("S_PARM 1/15"));
        ASSERT_TRUE(RunUntilCameraFrame(*source, milliseconds(1000)));
        // Less still: a smaller size.
        kernel_.SetBandwidth(camera, 10'000'000);
        // Stopping and starting again makes the source choose its preview mode anew under the
        // lower limit.
        source->Stop();
        source->Start();
        EXPECT_EQ(source->previewFormat().width, 1280u);
        ASSERT_TRUE(RunUntilCameraFrame(*source, milliseconds(1000)));
        // The still: the largest mode that starts (full size at 5 fps).
        kernel_.SetBandwidth(camera, 35'000'000);
        // Clearing the recorded calls ensures the S_PARM 1/5 checked below comes from the still
        // alone.
        kernel_.ClearCalls();
        Frame still;
        // Outside EXPECT_THROW, so the still must succeed at 35 MB/s after its 15 fps attempt is
        // refused.
        source->Still(still);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(Decode(still.jpeg).width, 3264);
        EXPECT_THAT(kernel_.Calls(), testing::Contains("S_PARM 1/5"));
        // This line was logged by the first Start, when 30 fps did not fit. The still's refusal at
        // 15 fps logs the next one.
        EXPECT_THAT(err, HasSubstr("not enough USB bandwidth for MJPG 1920x1080 at 30 fps"));
        EXPECT_THAT(err, HasSubstr("not enough USB bandwidth for MJPG 3264x2448 at 15 fps"));
        EXPECT_THAT(err, Not(HasSubstr("disconnected")));
        source->Stop();
        kernel_.Unplug(camera);
    }
}

// When no mode fits the bus, the source keeps showing a placeholder. Once the limit is lifted it
// streams on its own, logging this as trouble and never as a disconnect.
TEST_F(V4l2Test, NoModeFitsTheBusUntilItIsFree) {
    CameraSpec spec = fake_v4l2::UvcDocumentCamera();
    spec.bandwidth = 1000;
    const int camera = kernel_.Plug(spec);
    auto source = MakeSource();
    testing::internal::CaptureStderr();
    source->Start();
    EXPECT_EQ(source->trouble(), V4l2Source::Trouble::kNoBandwidth);
    Frame frame;
    // Next must hand over a 1280-wide placeholder straight away instead of blocking on a camera
    // that cannot stream.
    ASSERT_TRUE(source->Next(frame));  // the placeholder, at once
    EXPECT_EQ(Decode(frame.jpeg).width, 1280);
    // After a limit of 0, the test expects streaming at 1920 wide, so 0 lifts the fake's limit.
    kernel_.SetBandwidth(camera, 0);
    ASSERT_TRUE(RunUntilCameraFrame(*source, milliseconds(5000)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("not enough USB bandwidth for any mode"));
    EXPECT_THAT(err, HasSubstr("streaming again"));
    EXPECT_THAT(err, Not(HasSubstr("disconnected")));
    EXPECT_EQ(source->previewFormat().width, 1920u);
}

// A camera held by another opener leaves the source in kBusy with placeholders, and stills
// refused. Its retries back off, but it must stream within about a second of the other holder
// closing. This runs for the uvcvideo way and for one-open-at-a-time drivers.
TEST_F(V4l2Test, CameraInUseWaitsAndStreamsWithinASecondOfBeingLetGo) {
    for (const bool exclusive : {false, true}) {
        // uvcvideo: EBUSY on S_FMT and REQBUFS; some drivers: EBUSY on open.
        SCOPED_TRACE(exclusive ? "one open at a time" : "uvcvideo");
        CameraSpec spec = fake_v4l2::UvcDocumentCamera();
        spec.exclusive = exclusive;
        const int camera = kernel_.Plug(spec);
        // A second V4l2Device streaming 640x480 MJPEG holds the camera, as another program would.
        auto other = std::make_unique<V4l2Device>(kernel_);
        other->Open(roots_.dev + "/video0");
        other->SetFormat(V4L2_PIX_FMT_MJPEG, 640, 480);
        other->StartStreaming(2);
        auto source = MakeSource();
        testing::internal::CaptureStderr();
        source->Start();
        EXPECT_EQ(source->trouble(), V4l2Source::Trouble::kBusy);
        Frame still;
        EXPECT_THROW(source->Still(still), DeviceError);
        // Held for a while: the back-off grows, to a second at most.
        RunUntil(*source, milliseconds(6000), [](bool, const Frame&) { return false; });
        EXPECT_GE(source->counters().placeholders, 5u);
        // Destroying the other device closes it and frees the camera. The fake clock is read right
        // after.
        other.reset();
        const auto letGo = kernel_.Now();
        ASSERT_TRUE(RunUntilCameraFrame(*source, milliseconds(5000)));
        // The 1.2 s bound is the one-second back-off cap plus a little time to open and get the
        // first frame.
        EXPECT_LE(Seconds(kernel_.Now() - letGo), 1.2);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(Occurrences(err, "in use by another program"), 1) << err;
        EXPECT_THAT(err, Not(HasSubstr("disconnected")));
        source->Stop();
        kernel_.Unplug(camera);
    }
}

// For in use, no bandwidth, no signal and disconnected, the placeholder pictures must all be 1280
// wide and must differ pairwise.
TEST_F(V4l2Test, EachTroubleHasAPlaceholderOfItsOwn) {
    const int camera = kernel_.Plug(fake_v4l2::UvcDocumentCamera());
    auto source = MakeSource();
    auto placeholder = [&] {
        std::vector<unsigned char> shown;
        RunUntil(*source, milliseconds(5000), [&](bool got, const Frame& f) {
            // A frame whose sequence number is UINT32_MAX is taken as a placeholder. The first one
            // seen is kept and ends the wait.
            if (got && SequenceOf(f.jpeg) == UINT32_MAX) shown = f.jpeg;
            return !shown.empty();
        });
        return shown;
    };
    testing::internal::CaptureStderr();
    std::vector<std::vector<unsigned char>> pictures;
    {
        V4l2Device other(kernel_);
        other.Open(roots_.dev + "/video0");
        other.SetFormat(V4L2_PIX_FMT_MJPEG, 640, 480);
        other.StartStreaming(2);
        source->Start();
        pictures.push_back(placeholder());  // in use
        source->Stop();
    }
    // A limit of 1000 leaves no mode that fits, giving the no-bandwidth picture.
    kernel_.SetBandwidth(camera, 1000);
    source->Start();
    pictures.push_back(placeholder());  // not enough bandwidth
    source->Stop();
    kernel_.SetBandwidth(camera, 0);
    source->Start();
    kernel_.Stall(camera, true);
    pictures.push_back(placeholder());  // no signal
    // The stall is lifted before unplugging, so the last picture comes from the disconnect and not
    // from the silence.
    kernel_.Stall(camera, false);
    kernel_.Unplug(camera);
    pictures.push_back(placeholder());  // disconnected
    testing::internal::GetCapturedStderr();
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(Decode(pictures[i]).width, 1280) << i;
        // Comparing each picture with every earlier one covers all six pairs of the four.
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(pictures[i], pictures[j]) << i << " " << j;
    }
}

// Capture nodes whose only format is GREY or H264 are left out of the camera list. Each is named
// once in the log even across two scans.
TEST_F(V4l2Test, NodesWithoutAUsableFormatAreNotListed) {
    const std::pair<const char*, std::uint32_t> others[] = {
        {"Fake IR Camera", V4L2_PIX_FMT_GREY}, {"Fake H.264 Camera", V4L2_PIX_FMT_H264}};
    // Each extra camera gets its own bus position, 1-5 and then 1-6.
    int port = 5;
    for (const auto& [card, fourcc] : others) {
        CameraSpec spec = fake_v4l2::YuyvWebcam();
        spec.card = card;
        spec.busPosition = "1-" + std::to_string(port++);
        spec.modes = {{fourcc, 640, 360, {30}}};
        kernel_.Plug(spec);
    }
    kernel_.Plug(fake_v4l2::UvcDocumentCamera());
    testing::internal::CaptureStderr();
    const auto cameras = DiscoverCameras(roots_, kernel_, nullptr);
    // A second scan's result is discarded. It is there so the count below shows the "left out"
    // lines are not repeated by later scans.
    DiscoverCameras(roots_, kernel_, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0].name, "Fake UVC Document Camera");
    EXPECT_THAT(err, HasSubstr("(Fake IR Camera) left out: it offers GREY"));
    EXPECT_THAT(err, HasSubstr("(Fake H.264 Camera) left out: it offers H264"));
    EXPECT_EQ(Occurrences(err, "left out"), 2);  // once per node
}

// The four control settings given to the source and the control values the fake must hold after
// streaming starts.
struct ControlCase {
    const char* name;
    ControlSetting exposure, whiteBalance, powerLine, focus;
    std::int32_t wantExposure, wantWhiteBalance, wantPowerLine, wantFocus;
};

TEST_F(V4l2Test, ControlsAreSetAsConfiguredAndFailuresAreLoggedOnce) {
    using K = ControlSetting::Kind;
    const ControlSetting leave{K::kLeave, 0}, automatic{K::kAuto, 0};
    // The defaults row expects aperture priority, exposure kind 1, 50 Hz and autofocus 1. The
    // leave row expects the fake's own starting values to be untouched. In the values row, an
    // exposure value selects manual mode, a power-line value of 0 disables the filter, and a focus
    // value turns autofocus off.
    const ControlCase cases[] = {
        // The camera's menu has aperture priority, not "auto".
        {"defaults", RealCameraSettings().exposure, RealCameraSettings().whiteBalance,
         RealCameraSettings().powerLine, RealCameraSettings().focus,
         V4L2_EXPOSURE_APERTURE_PRIORITY, 1, V4L2_CID_POWER_LINE_FREQUENCY_50HZ, 1},
        {"left as another program had them", leave, leave, leave, leave, V4L2_EXPOSURE_MANUAL, 0,
         V4L2_CID_POWER_LINE_FREQUENCY_60HZ, 1},
        {"values",
         {K::kValue, 200},
         automatic,
         {K::kValue, 0},
         {K::kValue, 30},
         V4L2_EXPOSURE_MANUAL,
         1,
         V4L2_CID_POWER_LINE_FREQUENCY_DISABLED,
         0},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int camera = kernel_.Plug(fake_v4l2::UvcDocumentCamera());
        settings_.exposure = c.exposure;
        settings_.whiteBalance = c.whiteBalance;
        settings_.powerLine = c.powerLine;
        settings_.focus = c.focus;
        auto source = MakeSource();
        testing::internal::CaptureStderr();
        // Starting twice applies the controls on two opens. The checks below then show a missing
        // control is reported at most once across both.
        source->Start();
        source->Stop();
        source->Start();
        ASSERT_TRUE(RunUntilCameraFrame(*source, milliseconds(1000)));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(kernel_.ControlValue(camera, V4L2_CID_EXPOSURE_AUTO), c.wantExposure);
        EXPECT_EQ(kernel_.ControlValue(camera, V4L2_CID_AUTO_WHITE_BALANCE), c.wantWhiteBalance);
        EXPECT_EQ(kernel_.ControlValue(camera, V4L2_CID_POWER_LINE_FREQUENCY), c.wantPowerLine);
        EXPECT_EQ(kernel_.ControlValue(camera, V4L2_CID_FOCUS_AUTO), c.wantFocus);
        // This camera has no exposure time or focus position to set: said once.
        EXPECT_LE(Occurrences(err, "no control for the exposure time"), 1);
        EXPECT_LE(Occurrences(err, "no control for the focus"), 1);
        source->Stop();
        kernel_.Unplug(camera);
    }
}

// Only the white-balance control fails. Over three start and stop cycles, each camera starts
// streaming, and the failure is logged once in all.
TEST_F(V4l2Test, AFailingControlIsLoggedOnceAndNeverStopsTheCamera) {
    CameraSpec spec = fake_v4l2::UvcDocumentCamera();
    for (fake_v4l2::FakeControl& control : spec.controls)
        control.fails = control.id == V4L2_CID_AUTO_WHITE_BALANCE;
    kernel_.Plug(spec);
    auto source = MakeSource();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        source->Start();
        ASSERT_TRUE(RunUntilCameraFrame(*source, milliseconds(1000)));
        source->Stop();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Occurrences(err, "cannot set automatic white balance"), 1) << err;
}

TEST_F(V4l2Test, ZoomUsesTheCamerasControlWhereItHasOne) {
    const int document = kernel_.Plug(fake_v4l2::UvcDocumentCamera());
    kernel_.Plug(fake_v4l2::YuyvWebcam());  // no controls at all
    auto source = MakeSource();
    source->Start();
    // Zoom takes a fraction, here 4/8 and then 8/8. It returns true where the camera has a zoom
    // control, and the fake's absolute zoom then reads 300 and 500.
    EXPECT_TRUE(source->Zoom(4, 8));
    EXPECT_EQ(kernel_.ControlValue(document, V4L2_CID_ZOOM_ABSOLUTE), 300);
    EXPECT_TRUE(source->Zoom(8, 8));
    EXPECT_EQ(kernel_.ControlValue(document, V4L2_CID_ZOOM_ABSOLUTE), 500);
    // Set again at the next open, after another program left it elsewhere.
    source->Stop();
    // Moving the control while the source is stopped stands for another program. The next Start
    // must put back the 500 chosen before.
    kernel_.SetControlValue(document, V4L2_CID_ZOOM_ABSOLUTE, 100);
    source->Start();
    EXPECT_EQ(kernel_.ControlValue(document, V4L2_CID_ZOOM_ABSOLUTE), 500);
    // The source is built for the second plugged camera, the webcam, which has no zoom control, so
    // Zoom reports false.
    auto webcam = MakeSource(1);
    webcam->Start();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(webcam->Zoom(4, 8));  // zoomed in software instead
    testing::internal::GetCapturedStderr();
}

// One warm-up case: the time budget, how many frames the fake takes to settle, the range of frames
// the still may wait, and whether the picture must come out at full brightness.
struct WarmupCase {
    const char* name;
    double budgetSeconds;
    int settleFrames;
    int minimumWaited, maximumWaited;
    bool bright;
};

TEST_F(V4l2Test, StillWaitsForThePictureToSettle) {
    // A camera that settles over 8 frames is waited on for 8 to 11 frames, and a steady camera for
    // 2. A budget of 0 takes the first, dark frame. A 0.2 s budget runs out after 4 to 6 frames,
    // well before 30 frames of settling, so the picture stays dark.
    const WarmupCase cases[] = {
        {"exposure settles over 8 frames", 2.0, 8, 8, 11, true},
        {"a steady camera", 2.0, 0, 2, 2, true},
        {"no warm-up: the first frame, dark", 0, 8, 0, 0, false},
        {"budget shorter than the settling", 0.2, 30, 4, 6, false},
    };
    for (const WarmupCase& c : cases) {
        SCOPED_TRACE(c.name);
        CameraSpec spec = fake_v4l2::UvcDocumentCamera();
        spec.settleFrames = c.settleFrames;
        const int camera = kernel_.Plug(spec);
        settings_.stillWarmupSeconds = c.budgetSeconds;
        // A 640x480 still allows direct comparison with a 640x480 reference picture.
        settings_.stillWidth = 640;
        settings_.stillHeight = 480;
        auto source = MakeSource();
        Frame still;
        testing::internal::CaptureStderr();
        source->Still(still);
        testing::internal::GetCapturedStderr();
        const int waited = source->counters().lastStillWarmupFrames;
        EXPECT_GE(waited, c.minimumWaited);
        EXPECT_LE(waited, c.maximumWaited);
        const double mean = JpegMeanBrightness(still.jpeg.data(), still.jpeg.size());
        const std::vector<unsigned char> full = fake_v4l2::MakeJpeg(640, 480, 0);
        const double fullMean = JpegMeanBrightness(full.data(), full.size());
        // A mean brightness within 3 of the settled reference counts as bright. The boolean is
        // then compared with the case's expectation.
        EXPECT_EQ(std::abs(mean - fullMean) < 3, c.bright) << mean << " against " << fullMean;
        kernel_.Unplug(camera);
    }
}

// With no warm-up, a still waits the whole 3.5 s of the fake's start-up delay for the first
// full-size frame instead of failing.
TEST_F(V4l2Test, StillWaitsForASlowFirstFrame) {
    // 3.5 s before the first frame: more than the 3 s a still used to allow.
    CameraSpec spec = fake_v4l2::UvcDocumentCamera();
    spec.startup = milliseconds(3500);
    kernel_.Plug(spec);
    settings_.stillWarmupSeconds = 0;
    auto source = MakeSource();
    const auto start = kernel_.Now();
    Frame still;
    testing::internal::CaptureStderr();
    source->Still(still);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Decode(still.jpeg).width, 3264);
    EXPECT_GE(Seconds(kernel_.Now() - start), 3.5);
}

// The fake keeps uvcvideo's and vb2's rules where a simpler fake would not.
TEST_F(V4l2Test, FakeKeepsTheKernelsRulesForOpensBuffersAndNodeNumbers) {
    const int camera = kernel_.Plug(fake_v4l2::UvcDocumentCamera());
    const std::string node = roots_.dev + "/video0";
    // Any access mode opens; a writable shared mapping wants a writable file.
    const int readOnly = kernel_.Open(node.c_str(), O_RDONLY);
    ASSERT_GE(readOnly, 0);
    v4l2_requestbuffers request{};
    request.count = 2;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(kernel_.Ioctl(readOnly, VIDIOC_REQBUFS, &request), 0);
    // A read-write shared mapping on a read-only handle fails with EACCES.
    EXPECT_EQ(kernel_.Mmap(65536, PROT_READ | PROT_WRITE, MAP_SHARED, readOnly, 0), MAP_FAILED);
    EXPECT_EQ(errno, EACCES);
    // Offset 0 is the first of the two buffers just requested, mapped read-only.
    void* mapped = kernel_.Mmap(65536, PROT_READ, MAP_SHARED, readOnly, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    // REQBUFS(0) with a buffer still mapped: orphaned, not EBUSY.
    request.count = 0;
    // Freeing the buffers succeeds even though one is still mapped. The memcpy below then reads
    // the mapping to show it is still backed.
    EXPECT_EQ(kernel_.Ioctl(readOnly, VIDIOC_REQBUFS, &request), 0);
    unsigned char still[16];
    std::memcpy(still, mapped, sizeof still);  // the memory lives on (the sanitizers would tell)
    EXPECT_EQ(kernel_.Munmap(mapped, 65536), 0);

    // Unplugged with a handle open: its numbers stay taken until it closes.
    kernel_.Unplug(camera);
    kernel_.Plug(fake_v4l2::YuyvWebcam());
    EXPECT_EQ(kernel_.CaptureNode(1), roots_.dev + "/video1");  // 0 is still held
    kernel_.Close(readOnly);
    // After the last handle closes, replugging the same camera gets video0 back. No handles or
    // mappings may remain.
    kernel_.Replug(camera);
    EXPECT_EQ(kernel_.CaptureNode(camera), roots_.dev + "/video0");
    EXPECT_EQ(kernel_.OpenHandles(), 0);
    EXPECT_EQ(kernel_.LiveMappings(), 0);
}

TEST_F(V4l2Test, StepwiseAndContinuousRangesAreOffered) {
    CameraSpec spec = fake_v4l2::YuyvWebcam();
    // A continuous MJPEG range from 160x120 to 1920x1080 at 1 to 30 fps.
    fake_v4l2::FakeMode continuous{V4L2_PIX_FMT_MJPEG, 160, 120, {30}};
    continuous.maxWidth = 1920;
    continuous.maxHeight = 1080;
    continuous.slowestFps = 1;
    // A stepwise YUYV range from 320x240 to 1280x960 in steps of 16 by 8 at 15 fps.
    fake_v4l2::FakeMode stepwise{V4L2_PIX_FMT_YUYV, 320, 240, {15}};
    stepwise.maxWidth = 1280;
    stepwise.maxHeight = 960;
    stepwise.stepWidth = 16;
    stepwise.stepHeight = 8;
    spec.modes = {continuous, stepwise};
    kernel_.Plug(spec);
    V4l2Device device(kernel_);
    device.Open(roots_.dev + "/video0");
    // Modes must list both ends of each range and common sizes inside them, such as 640x480, and
    // nothing beyond a range's maximum.
    const std::vector<Mode> modes = device.Modes();
    auto has = [&](std::uint32_t fourcc, std::uint32_t w, std::uint32_t h) {
        return std::any_of(modes.begin(), modes.end(), [&](const Mode& m) {
            return m.fourcc == fourcc && m.width == w && m.height == h;
        });
    };
    EXPECT_TRUE(has(V4L2_PIX_FMT_MJPEG, 1920, 1080));
    EXPECT_TRUE(has(V4L2_PIX_FMT_MJPEG, 640, 480));
    EXPECT_TRUE(has(V4L2_PIX_FMT_YUYV, 1280, 960));
    EXPECT_TRUE(has(V4L2_PIX_FMT_YUYV, 640, 480));
    EXPECT_FALSE(has(V4L2_PIX_FMT_YUYV, 1920, 1080));
    Mode chosen;
    ASSERT_TRUE(ChoosePreview(modes, {1920, 1080}, 15, chosen));
    EXPECT_EQ(chosen.width, 1920u);
    EXPECT_DOUBLE_EQ(chosen.MaxFps(), 30);
    // 15 fps lies within the continuous 1-30 range, so it is offered even though 30 is the range's
    // only listed rate.
    EXPECT_DOUBLE_EQ(ChooseInterval(chosen, 15).Fps(), 15);  // inside the range
    // From the 320x240 minimum, 1000 is 42.5 steps of 16 and 700 is 57.5 steps of 8. Both are
    // half-way cases, and the expected 1008 and 704 are the larger steps.
    device.SetFormat(V4L2_PIX_FMT_YUYV, 1000, 700);
    EXPECT_EQ(device.format().width, 1008u);  // the nearest step
    EXPECT_EQ(device.format().height, 704u);
}

// Udev events are routed by subsystem to subscribers. Messages in the kernel's format, with a bad
// header or with no action, are dropped. A lost-message overflow reaches every subscriber, and an
// unsubscribed handler hears nothing more.
TEST_F(V4l2Test, HotplugHandsUdevsEventsToEachSubsystemsSubscribers) {
    {
        HotplugListener withoutUdev(kernel_);
        // Without udev the listener reports that it is not listening, and Dispatch has nothing to
        // hand out.
        EXPECT_FALSE(withoutUdev.Listening());  // callers look for themselves
        EXPECT_EQ(withoutUdev.Dispatch(), 0);
    }
    kernel_.UdevRunning(true);
    HotplugListener listener(kernel_);
    ASSERT_TRUE(listener.Listening());
    std::vector<std::string> video, tty;
    // Subscribe returns a handle, which Unsubscribe takes later.
    const int cameras = listener.Subscribe(
        "video4linux", [&](const DeviceEvent& e) { video.push_back(e.action + " " + e.devname); });
    listener.Subscribe("tty",
                       [&](const DeviceEvent& e) { tty.push_back(e.action + " " + e.devname); });
    EXPECT_EQ(listener.Dispatch(), 0);  // nothing waits: at once
    const int camera = kernel_.Plug(fake_v4l2::UvcDocumentCamera());
    kernel_.SendUevent(fake_v4l2::UdevMessage(
        {"ACTION=add", "SUBSYSTEM=tty", "DEVNAME=/dev/ttyUSB0", "DEVPATH=/devices/usb1/ttyUSB0"}));
    // Not udevd's: the kernel's own format, a header pointing outside the
    // message, and no action.
    const std::string kernelFormat("add@/devices/x\0ACTION=add\0SUBSYSTEM=tty\0", 40);
    kernel_.SendUevent(kernelFormat);
    std::string outside = fake_v4l2::UdevMessage({"ACTION=add", "SUBSYSTEM=tty"});
    outside[20] = 100;  // properties' length past the end
    kernel_.SendUevent(outside);
    kernel_.SendUevent(fake_v4l2::UdevMessage({"SUBSYSTEM=tty", "DEVNAME=/dev/ttyS0"}));
    // Three are delivered: the camera's adds for video0 and video1, and the udev-format ttyUSB0
    // add. The three malformed messages are not counted.
    EXPECT_EQ(listener.Dispatch(), 3);
    EXPECT_THAT(video, testing::ElementsAre("add " + roots_.dev + "/video0",
                                            "add " + roots_.dev + "/video1"));
    EXPECT_THAT(tty, testing::ElementsAre("add /dev/ttyUSB0"));
    // Messages lost to a full socket: each subscriber is told to look itself.
    kernel_.OverflowUevents();
    listener.Dispatch();
    EXPECT_EQ(video.back(), "lost ");
    EXPECT_EQ(tty.back(), "lost ");
    listener.Unsubscribe(cameras);
    kernel_.Unplug(camera);
    // The unplug still gives two dispatched events, but the unsubscribed camera handler's list
    // stays at its three entries: two adds and "lost ".
    EXPECT_EQ(listener.Dispatch(), 2);
    EXPECT_EQ(video.size(), 3u);
}

// A node that cannot be opened for lack of permission is reported only when the caller passes true
// in the fourth argument of DiscoverCameras, signalling that udev has announced the node. Before
// that, it is skipped without advice.
TEST_F(V4l2Test, NoPermissionAdviceWhileUdevMayStillBeSettingTheNode) {
    fake_v4l2::CameraSpec locked = fake_v4l2::UvcDocumentCamera();
    locked.permitted = false;
    kernel_.Plug(locked);
    // The node has just been made: udev may not have set its group yet.
    std::filesystem::create_directories(roots_.dev);
    for (const char* node : {"/video0", "/video1"}) std::ofstream(roots_.dev + node).put('\n');
    testing::internal::CaptureStderr();
    // Without the fourth argument the camera is still left out, but with no permission advice.
    EXPECT_TRUE(DiscoverCameras(roots_, kernel_, nullptr).empty());
    EXPECT_THAT(testing::internal::GetCapturedStderr(), Not(HasSubstr("no permission")));
    // Once udev has announced the node, its mode is final.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(DiscoverCameras(roots_, kernel_, nullptr, true).empty());
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("no permission"));
}

}  // namespace
}  // namespace lumarrow
