// The V4L2 camera code against the fake kernel: MJPEG checks, the choice of
// modes, discovery through sysfs, streaming, stills, teardown, unplug and
// replug, and a callback that closes its camera.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "Camera.h"
#include "FakeKernel.h"
#include "TestSupport.h"
#include "V4l2Fixture.h"
#include "sources/v4l2/Discovery.h"
#include "sources/v4l2/Mjpeg.h"
#include "sources/v4l2/V4l2Device.h"
#include "sources/v4l2/V4l2Source.h"

namespace lumarrow {
namespace {

using fake_v4l2::FakeKernel;
using fake_v4l2::Shot;
using testing::ElementsAre;
using testing::HasSubstr;

// In strict mode a good frame is copied out as it is. 10 bytes is kTooShort and leaves the output
// untouched. Without the 2-byte start-of-image marker the result is kNoStart. Cut to 60%, or
// followed by 4096 zero bytes, the frame has no end marker at its end and is kNoEnd.
TEST(Mjpeg, StrictChecks) {
    const std::vector<unsigned char> good = fake_v4l2::MakeJpeg(64, 48, 1);
    std::vector<unsigned char> out;
    EXPECT_EQ(TakeMjpeg(good.data(), good.size(), 64, MjpegCheck::kStrict, out),
              MjpegVerdict::kGood);
    EXPECT_EQ(out, good);
    std::vector<unsigned char> untouched = {1, 2, 3};
    EXPECT_EQ(TakeMjpeg(good.data(), 10, 64, MjpegCheck::kStrict, untouched),
              MjpegVerdict::kTooShort);
    EXPECT_THAT(untouched, ElementsAre(1, 2, 3));
    std::vector<unsigned char> noStart(good.begin() + 2, good.end());
    EXPECT_EQ(TakeMjpeg(noStart.data(), noStart.size(), 64, MjpegCheck::kStrict, out),
              MjpegVerdict::kNoStart);
    std::vector<unsigned char> cut(good.begin(), good.begin() + good.size() * 6 / 10);
    EXPECT_EQ(TakeMjpeg(cut.data(), cut.size(), 64, MjpegCheck::kStrict, out),
              MjpegVerdict::kNoEnd);
    std::vector<unsigned char> padded = good;
    padded.resize(good.size() + 4096, 0);
    EXPECT_EQ(TakeMjpeg(padded.data(), padded.size(), 64, MjpegCheck::kStrict, out),
              MjpegVerdict::kNoEnd);
}

// In tolerant mode, zero padding after the end marker is cut off and the frame is kGood. A frame
// cut inside its scan gets a 2-byte end marker FF D9 appended, so the output is cut.size() + 2 and
// still decodes at full width. A cut inside the headers leaves no scan, which is kNoScan.
TEST(Mjpeg, TolerantCutsPaddingAndClosesCutFrames) {
    const std::vector<unsigned char> good = fake_v4l2::MakeJpeg(64, 48, 2);
    std::vector<unsigned char> padded = good, out;
    padded.resize(good.size() + 4096, 0);
    ASSERT_EQ(TakeMjpeg(padded.data(), padded.size(), 64, MjpegCheck::kTolerant, out),
              MjpegVerdict::kGood);
    EXPECT_EQ(out, good);
    // A larger picture, so that a 60% cut keeps all headers and part of the scan, unlike the
    // 300-byte cut below.
    const std::vector<unsigned char> large = fake_v4l2::MakeJpeg(640, 480, 2);
    std::vector<unsigned char> cut(large.begin(), large.begin() + large.size() * 6 / 10);
    ASSERT_EQ(TakeMjpeg(cut.data(), cut.size(), 64, MjpegCheck::kTolerant, out),
              MjpegVerdict::kGood);
    EXPECT_EQ(out.size(), cut.size() + 2);
    EXPECT_EQ(out[out.size() - 2], 0xFF);
    EXPECT_EQ(out.back(), 0xD9);
    EXPECT_EQ(Decode(out).width, 640);  // decoders show what came
    // Cut inside the headers: nothing to show.
    std::vector<unsigned char> headers(large.begin(), large.begin() + 300);
    EXPECT_EQ(TakeMjpeg(headers.data(), headers.size(), 64, MjpegCheck::kTolerant, out),
              MjpegVerdict::kNoScan);
}

// A frame stripped of its Huffman tables gains the standard segment when taken, and decodes to the
// same pixels as the original.
TEST(Mjpeg, StandardHuffmanTablesAreInserted) {
    const std::vector<unsigned char> good = fake_v4l2::MakeJpeg(160, 120, 3);
    const std::vector<unsigned char> bare = fake_v4l2::WithoutHuffman(good);
    ASSERT_TRUE(HasHuffmanTables(good.data(), good.size()));
    ASSERT_FALSE(HasHuffmanTables(bare.data(), bare.size()));
    // Annex K: 4 tables, DC 12 values and AC 162 values each, 16 counts and a
    // class byte per table.
    const std::vector<unsigned char>& segment = StandardHuffmanSegment();
    // Worked: 4 bytes of marker and length, plus 2 DC tables of 17 + 12 = 29 bytes and 2 AC tables
    // of 17 + 162 = 179 bytes, gives 4 + 58 + 358 = 420 bytes.
    EXPECT_EQ(segment.size(), 4u + 2 * (17 + 12) + 2 * (17 + 162));
    std::vector<unsigned char> out;
    ASSERT_EQ(TakeMjpeg(bare.data(), bare.size(), 64, MjpegCheck::kStrict, out),
              MjpegVerdict::kGood);
    EXPECT_TRUE(HasHuffmanTables(out.data(), out.size()));
    // The same pixels as the picture that had its tables.
    EXPECT_EQ(Decode(out).rgb, Decode(good).rgb);
}

// MJPEG at 15 fps or more is preferred, at the largest size within the limit. A 1920x1080 limit
// gives MJPEG 1920x1080, since the YUYV mode of that size runs at only 5 fps. A 1280x720 limit
// leaves only 640x480. A 4000x3000 limit takes 3264x2448 at 15 fps over 2592x1944 at 10.
TEST(Modes, PreviewPrefersMjpegWithinTheLimitAtFifteenFpsOrMore) {
    const std::uint32_t mj = V4L2_PIX_FMT_MJPEG, yu = V4L2_PIX_FMT_YUYV;
    const std::vector<Mode> modes = {M(yu, 1920, 1080, {5}), M(mj, 640, 480, {30}),
                                     M(mj, 1920, 1080, {30, 15}), M(mj, 3264, 2448, {15}),
                                     M(mj, 2592, 1944, {10})};
    Mode chosen;
    ASSERT_TRUE(ChoosePreview(modes, {1920, 1080}, 15, chosen));
    EXPECT_EQ(chosen.fourcc, mj);
    EXPECT_EQ(chosen.width, 1920u);
    ASSERT_TRUE(ChoosePreview(modes, {1280, 720}, 15, chosen));
    EXPECT_EQ(chosen.width, 640u);
    ASSERT_TRUE(ChoosePreview(modes, {4000, 3000}, 15, chosen));
    EXPECT_EQ(chosen.width, 3264u);  // 2592x1944 is too slow
    // Without MJPEG: YUYV, and 640x480 because 1280x720 runs at 10 fps only.
    const std::vector<Mode> webcam = {M(yu, 1280, 720, {10}), M(yu, 640, 480, {30, 15}),
                                      M(v4l2_fourcc('H', '2', '6', '4'), 1920, 1080, {30})};
    ASSERT_TRUE(ChoosePreview(webcam, {1920, 1080}, 15, chosen));
    EXPECT_EQ(chosen.fourcc, yu);
    EXPECT_EQ(chosen.width, 640u);
    // ChooseInterval takes the wanted rate when the mode offers it (1/30) and otherwise the mode's
    // own rate, e.g. 1/60 when that is all it has.
    EXPECT_EQ(ChooseInterval(chosen, 30).denominator, 30u);
    EXPECT_EQ(ChooseInterval(M(mj, 1, 1, {60, 30, 15}), 30).denominator, 30u);
    EXPECT_EQ(ChooseInterval(M(mj, 1, 1, {60}), 30).denominator, 60u);
}

// With no size wanted (0x0) the largest MJPEG mode wins, over a YUYV mode of the same size. An
// exact size is taken as it is. 2000x1500 gets 2592x1944, the smallest that covers it, since
// 1920x1080 is too short. 8000x6000, larger than every mode, gets the largest. ParseSize accepts
// only WxH.
TEST(Modes, StillTakesTheLargestOrTheWantedSize) {
    const std::uint32_t mj = V4L2_PIX_FMT_MJPEG, yu = V4L2_PIX_FMT_YUYV;
    const std::vector<Mode> modes = {M(yu, 3264, 2448, {2}), M(mj, 3264, 2448, {15}),
                                     M(mj, 1920, 1080, {30}), M(mj, 2592, 1944, {15})};
    Mode chosen;
    ASSERT_TRUE(ChooseStill(modes, {0, 0}, chosen));
    EXPECT_EQ(chosen.fourcc, mj);
    EXPECT_EQ(chosen.width, 3264u);
    ASSERT_TRUE(ChooseStill(modes, {1920, 1080}, chosen));
    EXPECT_EQ(chosen.width, 1920u);
    ASSERT_TRUE(ChooseStill(modes, {2000, 1500}, chosen));
    EXPECT_EQ(chosen.width, 2592u);  // the smallest that covers it
    ASSERT_TRUE(ChooseStill(modes, {8000, 6000}, chosen));
    EXPECT_EQ(chosen.width, 3264u);
    Size size;
    EXPECT_TRUE(ParseSize("1920x1080", size));
    EXPECT_EQ(size.height, 1080u);
    EXPECT_FALSE(ParseSize("max", size));
    EXPECT_FALSE(ParseSize("1920x1080x3", size));
}

// Each fake camera also has a metadata node, so the document camera is video0 with video1 beside
// it, and the webcam is video2. The identity is vid:pid:serial:0, or vid:pid:@port:0 when there is
// no serial.
TEST_F(V4l2Test, DiscoveryListsCaptureNodesWithTheirUsbIds) {
    kernel_.Plug(fake_v4l2::UvcDocumentCamera());
    kernel_.Plug(fake_v4l2::YuyvWebcam());
    const auto cameras = DiscoverCameras(roots_, kernel_, nullptr);
    ASSERT_EQ(cameras.size(), 2u);  // the two metadata nodes are left out
    EXPECT_EQ(cameras[0].node, roots_.dev + "/video0");
    EXPECT_EQ(cameras[0].name, "Fake UVC Document Camera");
    EXPECT_EQ(cameras[0].vid, "1209");
    EXPECT_EQ(cameras[0].pid, "dc01");
    EXPECT_EQ(cameras[0].serial, "FAKE0001");
    EXPECT_EQ(cameras[0].identity, identity(0));
    EXPECT_EQ(cameras[1].node, roots_.dev + "/video2");
    EXPECT_EQ(cameras[1].busPosition, "1-3");  // no serial: the port recognises it
    EXPECT_EQ(cameras[1].identity, identity(1));
    // Known cameras are not opened again.
    kernel_.ClearCalls();
    // The callback returns true for identities already known. Those cameras are left out of the
    // result and never opened.
    const auto fresh =
        DiscoverCameras(roots_, kernel_, [&](const std::string& id) { return id == identity(0); });
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].pid, "c0de");
    EXPECT_THAT(kernel_.Calls(), testing::Not(testing::Contains("open video0")));
}

// A node denied to this user, 2 s old so past the wait for udev. Every discovery logs the advice
// again, with the node path, the group and the usermod command.
TEST_F(V4l2Test, NodeWithoutPermissionIsReportedWithTheFix) {
    fake_v4l2::CameraSpec locked = fake_v4l2::UvcDocumentCamera();
    locked.permitted = false;
    kernel_.Plug(locked);
    // A node udev finished with long ago (a node younger than a second may
    // still be waiting for its group).
    kernel_.UseManualClock();
    kernel_.AdvanceClock(std::chrono::seconds(2));
    testing::internal::CaptureStderr();
    const auto cameras = DiscoverCameras(roots_, kernel_, nullptr);
    DiscoverCameras(roots_, kernel_, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(cameras.empty());
    // Each time it stays unopenable, not once only.
    EXPECT_NE(err.find("no permission"), err.rfind("no permission"));
    EXPECT_THAT(err, HasSubstr(roots_.dev + "/video0"));
    EXPECT_THAT(err, HasSubstr("group 'video'"));
    EXPECT_THAT(err, HasSubstr("usermod -aG video"));
}

// The fake device keeps the kernel's rules: it lists 7 modes, rounds a size to the driver's
// nearest, refuses S_FMT with EBUSY while buffers exist, and shows no capture capability or modes
// on the metadata node. Closing releases every handle and mapping.
TEST_F(V4l2Test, DeviceKeepsTheKernelsRules) {
    kernel_.Plug(fake_v4l2::UvcDocumentCamera());
    V4l2Device device(kernel_);
    device.Open(roots_.dev + "/video0");
    const std::vector<Mode> modes = device.Modes();
    ASSERT_EQ(modes.size(), 7u);
    EXPECT_EQ(modes[4].width, 3264u);
    EXPECT_DOUBLE_EQ(modes[4].MaxFps(), 15);
    device.SetFormat(V4L2_PIX_FMT_MJPEG, 1900, 1000);
    EXPECT_EQ(device.format().width, 1920u);  // the driver's nearest size is adopted
    device.StartStreaming(4);
    try {
        device.SetFormat(V4L2_PIX_FMT_MJPEG, 640, 480);
        ADD_FAILURE() << "S_FMT with buffers";
    } catch (const DeviceError& e) {
        EXPECT_EQ(e.error(), EBUSY);
    }
    v4l2_buffer buffer{};
    buffer.index = 9;
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    // Through the calls themselves: a bad index is EINVAL.
    V4l2Device metadata(kernel_);
    metadata.Open(roots_.dev + "/video1");
    EXPECT_EQ(metadata.QueryCapabilities().device_caps & V4L2_CAP_VIDEO_CAPTURE, 0u);
    EXPECT_TRUE(metadata.Modes().empty());
    device.Close();
    metadata.Close();
    EXPECT_EQ(kernel_.OpenHandles(), 0);
    EXPECT_EQ(kernel_.LiveMappings(), 0);
    EXPECT_EQ(kernel_.Ioctl(99, VIDIOC_QUERYBUF, &buffer), -1);
    EXPECT_EQ(errno, EBADF);
}

// The two corrupt frames are exactly the two that skipFrames drops, so they count as skipped and
// not as rejected, and the first frame returned has sequence 2 or more. Stop must then tear down
// in order: STREAMOFF, one munmap per buffer (four), REQBUFS 0, close.
TEST_F(V4l2Test, PreviewPassesMjpegThroughAfterTheFirstFramesAndTearsDownInOrder) {
    kernel_.Plug(fake_v4l2::UvcDocumentCamera());
    // Corrupt first frames, as cameras send them while they settle.
    kernel_.Script(0, {Shot::kCorrupt, Shot::kCorrupt});
    settings_.skipFrames = 2;
    auto source = MakeSource();
    source->Start();
    EXPECT_EQ(source->previewFormat().width, 1920u);
    EXPECT_EQ(source->previewFormat().fourcc, V4L2_PIX_FMT_MJPEG);
    Frame frame;
    ASSERT_TRUE(NextFrame(*source, frame));
    EXPECT_EQ(frame.kind, Frame::Kind::kJpeg);
    const Decoded picture = Decode(frame.jpeg);
    EXPECT_EQ(picture.width, 1920);
    EXPECT_EQ(picture.height, 1080);
    EXPECT_FALSE(picture.rgb.empty());
    // Untouched: the camera's bytes, its frame number comment included.
    EXPECT_GE(SequenceOf(frame.jpeg), 2u);
    EXPECT_EQ(source->counters().skipped, 2u);
    EXPECT_EQ(source->counters().rejected, 0u);
    EXPECT_THAT(kernel_.Calls(), testing::Contains("S_PARM 1/30"));

    kernel_.ClearCalls();
    source->Stop();
    std::vector<std::string> calls = kernel_.Calls();
    // QBUF and DQBUF are dropped from the list because how many happen depends on timing.
    calls.erase(std::remove_if(calls.begin(), calls.end(),
                               [](const std::string& c) {
                                   return c.rfind("QBUF", 0) == 0 || c.rfind("DQBUF", 0) == 0;
                               }),
                calls.end());
    EXPECT_THAT(calls, ElementsAre("STREAMOFF", "munmap", "munmap", "munmap", "munmap", "REQBUFS 0",
                                   "close video0"));
    EXPECT_EQ(kernel_.OpenHandles(), 0);
    EXPECT_EQ(kernel_.LiveMappings(), 0);
}

// Frames 0 to 5 come as truncated, padded, error-flagged, tableless, corrupt and good. Truncated
// and corrupt are rejected, the error buffer is counted and requeued, the padded frame is trimmed
// and the tableless one completed. So the three frames taken are 1, 3 and 5. The log points to the
// mjpeg=tolerant setting.
TEST_F(V4l2Test, BadFramesAreRejectedAndCountedErrorBuffersRequeued) {
    kernel_.Plug(fake_v4l2::UvcDocumentCamera());
    settings_.skipFrames = 0;
    kernel_.Script(0, {Shot::kTruncated, Shot::kPadded, Shot::kErrorFlag, Shot::kNoHuffman,
                       Shot::kCorrupt, Shot::kGood});
    auto source = MakeSource();
    testing::internal::CaptureStderr();
    source->Start();
    Frame frame;
    std::vector<std::uint32_t> sequences;
    // Collects three taken frames. Each must carry Huffman tables and decode at 1920 wide.
    while (sequences.size() < 3) {
        ASSERT_TRUE(NextFrame(*source, frame));
        EXPECT_TRUE(HasHuffmanTables(frame.jpeg.data(), frame.jpeg.size()));
        EXPECT_EQ(Decode(frame.jpeg).width, 1920);
        sequences.push_back(SequenceOf(frame.jpeg));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const V4l2Source::Counters counters = source->counters();
    EXPECT_EQ(counters.rejected, 2u);  // truncated, corrupt
    EXPECT_EQ(counters.errorBuffers, 1u);
    EXPECT_EQ(sequences[0], 1u);  // padded: the bytes after the EOI left out
    EXPECT_EQ(sequences[1], 3u);  // the frame without tables, completed
    EXPECT_THAT(err, HasSubstr("MJPEG frame(s) rejected"));
    EXPECT_THAT(err, HasSubstr("mjpeg=tolerant"));
}

// In tolerant mode the padded frame 0 is taken, trimmed to end at its end marker, and the
// truncated frame 1 is taken too. Nothing is rejected.
TEST_F(V4l2Test, TolerantSettingAcceptsPaddedAndCutFrames) {
    kernel_.Plug(fake_v4l2::UvcDocumentCamera());
    settings_.skipFrames = 0;
    settings_.mjpeg = MjpegCheck::kTolerant;
    kernel_.Script(0, {Shot::kPadded, Shot::kTruncated});
    auto source = MakeSource();
    source->Start();
    Frame frame;
    ASSERT_TRUE(NextFrame(*source, frame));
    EXPECT_EQ(SequenceOf(frame.jpeg), 0u);
    EXPECT_EQ(frame.jpeg[frame.jpeg.size() - 1], 0xD9);  // padding cut after the EOI
    ASSERT_TRUE(NextFrame(*source, frame));
    EXPECT_EQ(SequenceOf(frame.jpeg), 1u);
    EXPECT_EQ(source->counters().rejected, 0u);
}

// 400 ms at 30 fps is about 12 frame periods, while only four buffers can hold frames. Next
// dequeues all four ready buffers (four DQBUF) and returns the newest, at least four frames past
// the first.
TEST_F(V4l2Test, NewestFrameWinsWhenSeveralAreReady) {
    kernel_.Plug(fake_v4l2::UvcDocumentCamera());
    settings_.skipFrames = 0;
    auto source = MakeSource();
    source->Start();
    Frame frame;
    ASSERT_TRUE(NextFrame(*source, frame));
    const std::uint32_t first = SequenceOf(frame.jpeg);
    // The four buffers fill while nobody takes them; later frames are lost.
    kernel_.AdvanceClock(std::chrono::milliseconds(400));
    kernel_.ClearCalls();
    ASSERT_TRUE(NextFrame(*source, frame));
    const std::uint32_t taken = SequenceOf(frame.jpeg);
    // At least the four buffered frames on (more when a frame was lost while
    // all four were full).
    EXPECT_GE(taken, first + 4);
    const auto calls = kernel_.Calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.rfind("DQBUF", 0) == 0; }),
              4);
    // The older ones went back to the camera: the next frame is a new one.
    ASSERT_TRUE(NextFrame(*source, frame));
    EXPECT_GT(SequenceOf(frame.jpeg), taken);
}

// The webcam's preview is YUYV 640x480, and its JPEG is encoded straight from the 4:2:2 planes, so
// it decodes with 4:2:2 subsampling.
TEST_F(V4l2Test, YuyvIsEncodedFromItsPlanes) {
    kernel_.Plug(fake_v4l2::YuyvWebcam());
    settings_.skipFrames = 0;
    auto source = MakeSource(1);
    source->Start();
    EXPECT_EQ(source->previewFormat().fourcc, V4L2_PIX_FMT_YUYV);
    EXPECT_EQ(source->previewFormat().width, 640u);
    Frame frame;
    ASSERT_TRUE(NextFrame(*source, frame));
    const Decoded picture = Decode(frame.jpeg);
    EXPECT_EQ(picture.width, 640);
    EXPECT_EQ(picture.height, 480);
    EXPECT_EQ(picture.subsampling, TJSAMP_422);  // straight from the 4:2:2 planes
    EXPECT_FALSE(picture.rgb.empty());
}

// The still switches the format to 3264x2448 MJPEG. Afterwards the preview is restarted at 1920.
TEST_F(V4l2Test, StillAtFullSizeThenThePreviewComesBack) {
    kernel_.Plug(fake_v4l2::UvcDocumentCamera());
    auto source = MakeSource();
    source->Start();
    Frame frame;
    ASSERT_TRUE(NextFrame(*source, frame));
    kernel_.ClearCalls();
    testing::internal::CaptureStderr();
    source->Still(frame);
    const std::string err = testing::internal::GetCapturedStderr();
    const Decoded still = Decode(frame.jpeg);
    EXPECT_EQ(still.width, 3264);
    EXPECT_EQ(still.height, 2448);
    EXPECT_GT(source->counters().lastStillMs, 0.0);
    EXPECT_THAT(err, HasSubstr("still 3264x2448 MJPG in"));
    const std::vector<std::string> calls = kernel_.Calls();
    EXPECT_THAT(calls, testing::Contains("S_FMT MJPG 3264x2448"));
    // The last call logged is a buffer queue or STREAMON, so Still ends with the preview stream
    // running again.
    EXPECT_EQ(calls.back().rfind("QBUF", 0) == 0 || calls.back() == "STREAMON", true);
    EXPECT_EQ(source->previewFormat().width, 1920u);
    ASSERT_TRUE(NextFrame(*source, frame));
    EXPECT_EQ(Decode(frame.jpeg).width, 1920);
}

// After one good warm-up frame, 30 corrupt frames make the still fail with DeviceError. The
// preview must still be restored at 1920, without the log saying it did not come back.
TEST_F(V4l2Test, FailedStillStillRestoresThePreview) {
    kernel_.Plug(fake_v4l2::UvcDocumentCamera());
    settings_.stillWarmupSeconds = 1;
    auto source = MakeSource();
    source->Start();
    Frame frame;
    ASSERT_TRUE(NextFrame(*source, frame));
    // The warm-up frame, then nothing but noise.
    kernel_.Script(0, std::vector<Shot>(30, Shot::kCorrupt));
    testing::internal::CaptureStderr();
    EXPECT_THROW(source->Still(frame), DeviceError);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, testing::Not(HasSubstr("did not come back"))) << err;
    EXPECT_EQ(source->previewFormat().width, 1920u);
    ASSERT_TRUE(NextFrame(*source, frame));
    EXPECT_EQ(Decode(frame.jpeg).width, 1920);
}

// Still without Start opens the camera, takes a 1280x720 still and closes it again, leaving no
// handles or mappings.
TEST_F(V4l2Test, StillWithoutPreviewOpensAndClosesTheCamera) {
    kernel_.Plug(fake_v4l2::UvcDocumentCamera());
    settings_.stillWidth = 1280;
    settings_.stillHeight = 720;
    auto source = MakeSource();
    Frame frame;
    testing::internal::CaptureStderr();
    source->Still(frame);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Decode(frame.jpeg).width, 1280);
    EXPECT_EQ(kernel_.OpenHandles(), 0);
    EXPECT_EQ(kernel_.LiveMappings(), 0);
}

// An unplug in the middle of a frame makes the next call return a 1280x720 placeholder with no
// sequence number, count it, and close the device. Still throws while the camera is away. When the
// webcam takes the free node numbers first, the same camera is found again on video2 by its
// identity: one reconnect, logged with its new node.
TEST_F(V4l2Test, UnplugShowsThePlaceholderAndTheSameCameraResumesOnAnotherNode) {
    kernel_.Plug(fake_v4l2::UvcDocumentCamera());
    settings_.skipFrames = 0;
    auto source = MakeSource();
    source->Start();
    Frame frame;
    ASSERT_TRUE(NextFrame(*source, frame));
    kernel_.Script(0, {Shot::kUnplugMidFrame});
    testing::internal::CaptureStderr();
    ASSERT_TRUE(NextFrame(*source, frame));
    // The placeholder, at once.
    Decoded picture = Decode(frame.jpeg);
    EXPECT_EQ(picture.width, 1280);
    EXPECT_EQ(picture.height, 720);
    EXPECT_EQ(SequenceOf(frame.jpeg), UINT32_MAX);
    EXPECT_EQ(source->counters().placeholders, 1u);
    EXPECT_EQ(kernel_.OpenHandles(), 0);  // closed at once
    EXPECT_EQ(kernel_.LiveMappings(), 0);
    Frame still;
    EXPECT_THROW(source->Still(still), DeviceError);
    // Another camera takes the free node numbers; ours comes back after it.
    kernel_.Plug(fake_v4l2::YuyvWebcam());
    kernel_.Replug(0);
    EXPECT_EQ(kernel_.CaptureNode(0), roots_.dev + "/video2");
    const auto start = kernel_.Now();
    bool resumed = false;
    // Gives up after 10 s of fake time. Only a frame with a sequence number counts, since
    // placeholders keep coming until then.
    while (!resumed && kernel_.Now() - start < std::chrono::seconds(10))
        if (source->Next(frame)) resumed = SequenceOf(frame.jpeg) != UINT32_MAX;
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(resumed);
    EXPECT_EQ(Decode(frame.jpeg).width, 1920);
    EXPECT_EQ(source->counters().reconnects, 1u);
    EXPECT_THAT(err, HasSubstr("camera disconnected"));
    EXPECT_THAT(err, HasSubstr("camera back on " + roots_.dev + "/video2"));
    source->Stop();
    EXPECT_EQ(kernel_.OpenHandles(), 0);
}

// Over 2.5 s of fake time after an unplug, 2 to 4 placeholders are allowed: about one a second,
// with room for when the first one falls.
TEST_F(V4l2Test, PlaceholderComesAboutOnceASecond) {
    kernel_.Plug(fake_v4l2::UvcDocumentCamera());
    auto source = MakeSource();
    source->Start();
    testing::internal::CaptureStderr();
    kernel_.Unplug(0);
    Frame frame;
    const auto start = kernel_.Now();
    while (kernel_.Now() - start < std::chrono::milliseconds(2500)) source->Next(frame);
    testing::internal::GetCapturedStderr();
    const unsigned long shown = source->counters().placeholders;
    EXPECT_GE(shown, 2u);
    EXPECT_LE(shown, 4u);
}

// The camera object around the source: a callback that closes its own
// camera ends the stream and lets the device go.
TEST_F(V4l2Test, CallbackThatClosesItsCameraLetsTheDeviceGo) {
    kernel_.Plug(fake_v4l2::UvcDocumentCamera());
    // Camera is built from configs alone, so the fake kernel and the scratch folders reach it
    // through UseDeviceCalls and these environment variables.
    UseDeviceCalls(&kernel_);
    setenv("LUMARROW_SYSFS", roots_.sysfs.c_str(), 1);
    setenv("LUMARROW_DEV", roots_.dev.c_str(), 1);
    FoundCamera found;
    ASSERT_TRUE(FindCameraByIdentity(roots_, kernel_, identity(0), found));
    CameraConfig config;
    config.source = "v4l2";
    config.node = found.node;
    config.identity = found.identity;
    DevicesConfig devices;
    // Static, because the callback is a lambda without captures and can still reach static locals.
    static Camera* camera = nullptr;
    static std::atomic<int> calls{0};
    auto owned = std::make_unique<Camera>(config, devices);
    camera = owned.get();
    // A static keeps its value from any earlier run, so it is reset here.
    calls = 0;
    camera->SetCallback([](const char* frame) {
        // Only frames with a non-empty first byte are counted, and only the first of them closes
        // the camera from inside the callback.
        if (*frame != '\0' && calls++ == 0) camera->Close();
    });
    ASSERT_TRUE(camera->Open());
    ASSERT_TRUE(lumarrow_test::WaitUntil([] { return calls.load() > 0; }));
    ASSERT_TRUE(lumarrow_test::WaitUntil([&] { return kernel_.OpenHandles() == 0; }));
    EXPECT_FALSE(camera->IsOpen());
    EXPECT_EQ(kernel_.LiveMappings(), 0);
    // A pause in real time. The count must still be 1 afterwards: no callback comes after Close.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls.load(), 1);
    // And it opens again.
    ASSERT_TRUE(camera->Open());
    ASSERT_TRUE(lumarrow_test::WaitUntil([] { return calls.load() > 1; }));
    camera->Close();
    EXPECT_EQ(kernel_.OpenHandles(), 0);
    owned.reset();
    // Restores the device calls, so later tests don't use this fake kernel.
    UseDeviceCalls(nullptr);
}

}  // namespace
}  // namespace lumarrow
