// The library through its C interface, as the program uses it, on virtual
// cameras that this test's devices file describes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "TestSupport.h"
#include "torvane/devices/Lumarrow.h"

using lumarrow_test::DecodeBase64;
using lumarrow_test::DecodeImage;
using lumarrow_test::EncodeImage;
using lumarrow_test::kColour;
using lumarrow_test::kUnchanged;
using lumarrow_test::ReadBytes;
using lumarrow_test::ReadImage;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Camera indexes of the devices file written in main().
constexpr int kDocument = 0;     // 640x480, as fast as it can
constexpr int kFace = 1;         // 320x240
constexpr int kFolder = 2;       // three JPEG files, as fast as it can
constexpr int kUnnamed = 3;      // document, empty name, ids ABCD/12ef
constexpr int kEmptyFolder = 4;  // a folder without pictures
// Number of cameras in the devices file, and also the first index out of range, which the tests
// use to check that bad indexes are rejected.
constexpr int kCount = 5;

// Set by main() to a folder that lives for the whole run; every test writes its files under it. It
// is null before and after the tests.
torvane_test::TempDir* scratch = nullptr;
// Filled by WriteDevicesFile() before KqInit(), so the folder tests can compare frames with the
// files byte for byte.
std::vector<std::vector<unsigned char>> folderFiles;  // the folder camera's files, in name order

// The trace file named in the devices file; the Trace test reads it back.
std::string TracePath() { return scratch->Path("trace.log"); }

// Frames that reach the callback, with the thread that delivered them.
struct Received {
    // Guards every field below, because the callback writes them from the library's thread while a
    // test reads them from its own.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> frames;
    // The thread of the most recent delivery, overwritten on each call.
    std::thread::id thread;
    std::size_t limit = 8;  // frames kept; later ones are only counted
    std::size_t count = 0;

    // Clears frames and count but not thread or limit. All tests share this one object, so each
    // video test calls Reset before it opens a camera.
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex);
        frames.clear();
        count = 0;
    }
    // Waits until `n` frames came; the deadline only guards against a hang.
    bool WaitFor(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is checked under the lock before any wait, so frames that arrived before
        // the call already count and spurious wakeups are ignored; false means the 60-second
        // deadline passed.
        return arrived.wait_for(lock, std::chrono::seconds(60), [&] { return count >= n; });
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }
} received;

// Video callback: it copies the text into a std::string, so nothing depends on the pointer after
// the call returns, and then wakes every WaitFor.
void Collect(const char* frame) {
    std::lock_guard<std::mutex> lock(received.mutex);
    received.thread = std::this_thread::get_id();
    if (received.frames.size() < received.limit) received.frames.emplace_back(frame);
    ++received.count;
    received.arrived.notify_all();
}

// A slow callback that records whether it is running at the moment.
std::atomic<bool> slowInside{false};
std::atomic<int> slowCalls{0};
// Sleeps 30 ms with slowInside set, so a close that lands during a frame finds a callback in
// progress; slowCalls counts only finished calls.
void Slow(const char*) {
    slowInside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ++slowCalls;
    slowInside = false;
}

// Captures to a file in the scratch folder and reads it back. It uses EXPECT_EQ because gtest's
// ASSERT macros work only in functions that return void. A failed capture gives an empty Mat for
// the caller to check.
cv::Mat Capture(int camera, const std::string& name, int flags = kUnchanged) {
    std::string path = scratch->Path(name);
    EXPECT_EQ(KqCapture(camera, path.c_str()), 0) << path;
    return ReadImage(path, flags);
}

// Decodes the still that KqGetImageBase64 returns, keeping its channels as stored.
cv::Mat StillFromBase64(int camera) {
    return DecodeImage(DecodeBase64(KqGetImageBase64(camera)), kUnchanged);
}

// Resets the settings that the tests change on the document camera.
class Document : public ::testing::Test {
  protected:
    // Runs after each Document test, even a failed one, so later tests find the document camera
    // upright, in colour, unzoomed and without page handling. JPEG quality isn't reset here, so
    // the test that changes it sets 85 again itself.
    void TearDown() override {
        KqSetColorMode(kDocument, 0);
        KqEnableAutoRotate(kDocument, 0);
        KqEnableCleanBorder(kDocument, 0, 0);
        // Steps past the widest view leave the picture as it is, so extra steps do no harm.
        for (int i = 0; i < 12; ++i) KqZoomOut(kDocument);
        // Turns right until the still is 640 wide again, with at most four tries, since four
        // quarter turns come back to where they began.
        for (int i = 0; i < 4 && StillFromBase64(kDocument).cols != 640; ++i)
            KqRotateRight(kDocument);
    }
};

// The page's outline on a capture: the largest bright region.
cv::RotatedRect FindPage(const cv::Mat& image) {
    cv::Mat grey, mask;
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    // Paper is bright, so pixels above grey 200 form the mask and the desk and the text drop out.
    cv::threshold(grey, mask, 200, 255, cv::THRESH_BINARY);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    // Keeps the contour with the largest area. If there is no contour at all, contours.at(0)
    // throws and gtest reports the test as failed.
    std::size_t best = 0;
    for (std::size_t i = 1; i < contours.size(); ++i)
        if (cv::contourArea(contours[i]) > cv::contourArea(contours[best])) best = i;
    return cv::minAreaRect(contours.at(best));
}

// How far the rectangle is from axis-aligned, in degrees (0..45).
double Tilt(const cv::RotatedRect& rect) {
    // Folding by 90 gives the same result whichever side minAreaRect measures the angle from: an
    // angle of -87 gives a = 87 and a tilt of 3.
    double a = std::fmod(std::abs(rect.angle), 90.0);
    return std::min(a, 90.0 - a);
}

TEST(CameraList, ComesFromTheDevicesFile) {
    EXPECT_EQ(KqGetCameraCount(), kCount);
    // The devices file holds this name as UTF-8 bytes, and the getter hands it back converted.
    EXPECT_STREQ(KqGetCameraName(kDocument), "Document \xB2\xE2\xCA\xD4");  // "测试" in CP936
    EXPECT_STREQ(KqGetCameraName(kFace), "Face");
    // An empty name in the file stays empty.
    EXPECT_STREQ(KqGetCameraName(kUnnamed), "");
    // An index at or past the count, or a negative one, gives an empty name instead of failing.
    EXPECT_STREQ(KqGetCameraName(kCount), "");
    EXPECT_STREQ(KqGetCameraName(-1), "");
}

TEST(CameraLookup, MatchesIdsWithoutRegardToCase) {
    // The file writes 0C45 and 12ef; lookups in either case match both.
    EXPECT_EQ(KqGetCamIndex("0c45", "6366"), kDocument);
    EXPECT_EQ(KqGetCamIndex("0C45", "6367"), kFace);
    EXPECT_EQ(KqGetCamIndex("abcd", "12EF"), kUnnamed);
    EXPECT_EQ(KqGetCamIndex("1234", "5678"), -1);
    // An empty or null id matches no camera.
    EXPECT_EQ(KqGetCamIndex("0C45", ""), -1);
    EXPECT_EQ(KqGetCamIndex(nullptr, "6366"), -1);
}

TEST(Video, FramesComeFromAThreadOfTheLibraryAsBase64Jpeg) {
    received.Reset();
    // The callback is set before the open, so the first frames already reach Collect.
    ASSERT_EQ(KqSetVideoBase64CB(kDocument, Collect), 0);
    ASSERT_EQ(KqOpenCamera(kDocument, nullptr), 0);
    ASSERT_TRUE(received.WaitFor(3));
    ASSERT_EQ(KqCloseCamera(kDocument), 0);
    // Cleared so that a later open of this camera in another test doesn't feed Collect unless that
    // test sets the callback.
    KqSetVideoBase64CB(kDocument, nullptr);

    // The lock is taken here too, because Received's fields are shared with the callback.
    std::lock_guard<std::mutex> lock(received.mutex);
    // Frames come on a thread other than the test's own.
    EXPECT_NE(received.thread, std::this_thread::get_id());
    ASSERT_GE(received.frames.size(), 3u);
    cv::Mat first = DecodeImage(DecodeBase64(received.frames[0]));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.cols, 640);
    EXPECT_EQ(first.rows, 480);
    // The frame counter makes consecutive frames differ.
    EXPECT_NE(received.frames[0], received.frames[1]);
}

TEST(Video, CallbackGivenAfterTheOpenStillGetsFrames) {
    received.Reset();
    ASSERT_EQ(KqOpenCamera(kUnnamed, nullptr), 0);
    // Set while the camera is already open: frames must reach the new callback without a reopen.
    ASSERT_EQ(KqSetVideoBase64CB(kUnnamed, Collect), 0);
    EXPECT_TRUE(received.WaitFor(2));
    EXPECT_EQ(KqCloseCamera(kUnnamed), 0);
    KqSetVideoBase64CB(kUnnamed, nullptr);
}

TEST(Video, CloseReturnsOnlyWhenNoCallbackRunsOrWillRun) {
    slowCalls = 0;
    KqSetVideoBase64CB(kFolder, Slow);
    ASSERT_EQ(KqOpenCamera(kFolder, nullptr), 0);
    // Two finished calls show that the stream is running before the close.
    ASSERT_TRUE(lumarrow_test::WaitUntil([] { return slowCalls >= 2; }));
    // The callback takes most of each frame's time, so the close very likely
    // meets it running; either way it must have finished once close returns.
    ASSERT_EQ(KqCloseCamera(kFolder), 0);
    // No callback is in progress once close has returned.
    EXPECT_FALSE(slowInside.load());
    const int calls = slowCalls;
    // 100 ms is more than three callback durations, so a frame still queued would raise the count
    // in that time.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(slowCalls.load(), calls);
    KqSetVideoBase64CB(kFolder, nullptr);
}

TEST(Video, OpeningTwiceClosingTwiceAndBadIndexesFail) {
    received.Reset();
    KqSetVideoBase64CB(kFace, Collect);
    ASSERT_EQ(KqOpenCamera(kFace, nullptr), 0);
    // A second open of a running camera fails and leaves it running, as the frames waited for next
    // show.
    EXPECT_EQ(KqOpenCamera(kFace, nullptr), -1);
    ASSERT_TRUE(received.WaitFor(2));
    EXPECT_EQ(KqCloseCamera(kFace), 0);
    // Closing a camera that is already closed fails.
    EXPECT_EQ(KqCloseCamera(kFace), -1);
    KqSetVideoBase64CB(kFace, nullptr);

    // Every entry point rejects an out-of-range index: the numeric ones with -1 and the text ones
    // with an empty string.
    EXPECT_EQ(KqOpenCamera(-1, nullptr), -1);
    EXPECT_EQ(KqOpenCamera(kCount, nullptr), -1);
    EXPECT_EQ(KqCloseCamera(kCount), -1);
    EXPECT_EQ(KqSetVideoBase64CB(kCount, Collect), -1);
    EXPECT_EQ(KqCapture(kCount, scratch->Path("none.jpg").c_str()), -1);
    EXPECT_STREQ(KqGetImageBase64(kCount), "");
    EXPECT_EQ(KqSetColorMode(-5, 1), -1);
    EXPECT_EQ(KqRotateLeft(kCount), -1);
    EXPECT_EQ(KqZoomIn(kCount), -1);
    // The upload call reports a bad index as error text, not as -1.
    EXPECT_THAT(KqCapture2HttpServer(kCount, "http://127.0.0.1:9/"), StartsWith("Upload failed"));
}

TEST(Video, FolderJpegsReachTheCallbackUntouchedInNameOrder) {
    received.Reset();
    KqSetVideoBase64CB(kFolder, Collect);
    ASSERT_EQ(KqOpenCamera(kFolder, nullptr), 0);
    // Six frames are two full passes over the three files.
    ASSERT_TRUE(received.WaitFor(6));
    ASSERT_EQ(KqCloseCamera(kFolder), 0);
    KqSetVideoBase64CB(kFolder, nullptr);

    std::lock_guard<std::mutex> lock(received.mutex);
    std::vector<unsigned char> first = DecodeBase64(received.frames[0]);
    std::size_t start = 0;
    while (start < folderFiles.size() && folderFiles[start] != first) ++start;
    ASSERT_LT(start, folderFiles.size()) << "the first frame is not one of the files";
    // From start s the frames are files s, s+1, ... modulo 3; for example, start 1 gives 1, 2, 0,
    // 1, 2, 0. a.txt comes first in name order but is not in folderFiles, so a frame from it would
    // fail the test.
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(DecodeBase64(received.frames[i]), folderFiles[(start + i) % folderFiles.size()])
            << "frame " << i;
}

TEST(Video, ASettingThatNeedsPixelsReencodesFolderJpegs) {
    // Grey mode needs decoded pixels, so the files can't pass through unchanged. The mode is set
    // back at the end because no fixture resets the folder camera.
    KqSetColorMode(kFolder, 1);
    received.Reset();
    KqSetVideoBase64CB(kFolder, Collect);
    ASSERT_EQ(KqOpenCamera(kFolder, nullptr), 0);
    ASSERT_TRUE(received.WaitFor(2));
    ASSERT_EQ(KqCloseCamera(kFolder), 0);
    KqSetVideoBase64CB(kFolder, nullptr);
    KqSetColorMode(kFolder, 0);

    std::lock_guard<std::mutex> lock(received.mutex);
    cv::Mat frame = DecodeImage(DecodeBase64(received.frames[0]), kUnchanged);
    ASSERT_FALSE(frame.empty());
    // One channel shows the grey conversion; 320 is the width the files were written with.
    EXPECT_EQ(frame.channels(), 1);
    EXPECT_EQ(frame.cols, 320);
}

TEST(Stills, FolderStillIsTheFileItself) {
    // The still is compared with all three files, because any of them may be current.
    std::vector<unsigned char> still = DecodeBase64(KqGetImageBase64(kFolder));
    EXPECT_NE(std::find(folderFiles.begin(), folderFiles.end(), still), folderFiles.end());
}

TEST(Stills, EmptyFolderShowsAPictureThatSaysSo) {
    cv::Mat still = StillFromBase64(kEmptyFolder);
    ASSERT_FALSE(still.empty());
    // Camera 4's entry gives no width, yet the picture it shows is 640 wide.
    EXPECT_EQ(still.cols, 640);
}

TEST_F(Document, CaptureWritesJpegPngOrBmpOfTheCameraSize) {
    // The extension picks the format regardless of case; .jpeg and a name with no extension both
    // give JPEG, as the first bytes checked below show.
    for (const char* name : {"a.jpg", "b.PNG", "c.bmp", "d.jpeg", "e"}) {
        cv::Mat image = Capture(kDocument, name);
        ASSERT_FALSE(image.empty()) << name;
        EXPECT_EQ(image.cols, 640) << name;
        EXPECT_EQ(image.rows, 480) << name;
    }
    // Format signatures: a JPEG begins with 0xFF, a PNG's second byte is 'P' and a BMP begins with
    // 'B'.
    EXPECT_EQ(ReadBytes(scratch->Path("a.jpg"))[0], 0xFF);
    EXPECT_EQ(ReadBytes(scratch->Path("b.PNG"))[1], 'P');
    EXPECT_EQ(ReadBytes(scratch->Path("c.bmp"))[0], 'B');
    EXPECT_EQ(ReadBytes(scratch->Path("e"))[0], 0xFF);
}

TEST_F(Document, CapturePathMayCarryQuotes) {
    // The quotes around the whole path are removed, and the blank inside it is kept.
    std::string quoted = "\"" + scratch->Path("quoted file.jpg") + "\"";
    EXPECT_EQ(KqCapture(kDocument, quoted.c_str()), 0);
    EXPECT_FALSE(ReadImage(scratch->Path("quoted file.jpg")).empty());
    // Two quotes alone leave an empty path, and a path through a missing folder also fails.
    EXPECT_EQ(KqCapture(kDocument, "\"\""), -1);
    EXPECT_EQ(KqCapture(kDocument, scratch->Path("no/such/folder/x.jpg").c_str()), -1);
}

// The permission bits of a file (not of what a link there points to).
unsigned Mode(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    // Masked with 07777: the permission, setuid, setgid and sticky bits, without the file type.
    return info.st_mode & 07777;
}

TEST_F(Document, CaptureNeverWritesThroughASymbolicLink) {
    const std::string target = scratch->Path("target.txt");
    std::ofstream(target) << "keep";
    const std::string link = scratch->Path("link.jpg");
    std::filesystem::create_symlink(target, link);
    // The capture refuses the link, whether quoted or not, and the link stays a link to untouched
    // text.
    EXPECT_EQ(KqCapture(kDocument, link.c_str()), -1);
    EXPECT_EQ(lumarrow_test::ReadText(target), "keep");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(KqCapture(kDocument, ("\"" + link + "\"").c_str()), -1);
    EXPECT_EQ(lumarrow_test::ReadText(target), "keep");
    // A link to a file that does not exist yet: nothing is created there.
    const std::string absent = scratch->Path("absent.jpg");
    const std::string dangling = scratch->Path("dangling.jpg");
    std::filesystem::create_symlink(absent, dangling);
    // A dangling link is refused too, so no file appears at its target.
    EXPECT_EQ(KqCapture(kDocument, dangling.c_str()), -1);
    EXPECT_FALSE(std::filesystem::exists(absent));
}

TEST_F(Document, CaptureWritesOnlyRegularFiles) {
    const std::string fifo = scratch->Path("pipe.jpg");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(KqCapture(kDocument, fifo.c_str()), -1);  // no reader: fails, does not wait
    // A folder path fails as well.
    EXPECT_EQ(KqCapture(kDocument, scratch->path().c_str()), -1);  // a folder
    // An existing file is replaced whole, however long it was.
    const std::string big = scratch->Path("big.jpg");
    // 4 MiB of filler; a 640x480 capture is far smaller, so a file under 1 MiB afterwards shows
    // that none of the old bytes remain beyond the new image.
    std::ofstream(big) << std::string(4 << 20, 'x');
    cv::Mat image = Capture(kDocument, "big.jpg");
    EXPECT_EQ(image.cols, 640);
    EXPECT_LT(std::filesystem::file_size(big), 1u << 20);
}

TEST_F(Document, CaptureGetsTheUsualPermissions) {
    // umask 027 turns the usual 0666 into 0640, and umask 0 keeps 0666, so the capture follows the
    // process umask as an ordinary file creation would.
    const mode_t before = ::umask(027);
    EXPECT_EQ(KqCapture(kDocument, scratch->Path("mode640.jpg").c_str()), 0);
    ::umask(0);
    EXPECT_EQ(KqCapture(kDocument, scratch->Path("mode666.png").c_str()), 0);
    ::umask(before);
    // The umask was restored before these checks, so later tests run with the process's own.
    EXPECT_EQ(Mode(scratch->Path("mode640.jpg")), 0640u);
    EXPECT_EQ(Mode(scratch->Path("mode666.png")), 0666u);
}

TEST_F(Document, ImageBase64IsAJpegOfTheCameraSize) {
    std::string text = KqGetImageBase64(kDocument);
    std::vector<unsigned char> bytes = DecodeBase64(text);
    // More than 1000 bytes rules out a stub; FF D8 is the JPEG start-of-image marker.
    ASSERT_GT(bytes.size(), 1000u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xD8);
    cv::Mat image = DecodeImage(bytes);
    EXPECT_EQ(image.cols, 640);
    EXPECT_EQ(image.rows, 480);
}

TEST(Stills, ConvertBase64GivesTheFileBytes) {
    std::string path = scratch->Path("some bytes.bin");
    // The length 8 is given because the text holds a NUL byte that would otherwise end it early.
    // Eight bytes make three base64 groups, or 12 characters, with one '=' because 8 mod 3 is 2.
    std::ofstream(path, std::ios::binary) << std::string("\x00\x01\xFFhello", 8);
    EXPECT_STREQ(KqConvertBase64(path.c_str()), "AAH/aGVsbG8=");
    std::string quoted = "\"" + path + "\"";
    EXPECT_STREQ(KqConvertBase64(quoted.c_str()), "AAH/aGVsbG8=");
    // A missing file, a folder, a lone quote and null all give an empty string.
    EXPECT_STREQ(KqConvertBase64(scratch->Path("missing.jpg").c_str()), "");
    EXPECT_STREQ(KqConvertBase64(scratch->path().c_str()), "");
    EXPECT_STREQ(KqConvertBase64("\""), "");
    EXPECT_STREQ(KqConvertBase64(nullptr), "");
}

TEST_F(Document, RotationSwapsWidthAndHeight) {
    // PNG keeps the pixels exact, so only the rotation itself can make the captures differ.
    cv::Mat upright = Capture(kDocument, "r0.png");
    KqRotateRight(kDocument);
    cv::Mat right = Capture(kDocument, "r1.png");
    EXPECT_EQ(right.cols, 480);
    EXPECT_EQ(right.rows, 640);
    // Turned clockwise: the old top-left corner is now top-right.
    cv::Mat back;
    cv::rotate(right, back, cv::ROTATE_90_COUNTERCLOCKWISE);
    // The mean absolute difference per pixel, summed over channels, is under 4: rotating back
    // restores the upright capture.
    EXPECT_LT(cv::norm(back, upright, cv::NORM_L1) / upright.total(), 4.0);
    // Two left turns from the right-turned state make a net left turn.
    KqRotateLeft(kDocument);
    KqRotateLeft(kDocument);
    cv::Mat left = Capture(kDocument, "r2.png");
    EXPECT_EQ(left.cols, 480);
    cv::rotate(left, back, cv::ROTATE_90_CLOCKWISE);
    EXPECT_LT(cv::norm(back, upright, cv::NORM_L1) / upright.total(), 4.0);
    KqRotateRight(kDocument);
    // One right turn comes back to upright, 640 wide again.
    EXPECT_EQ(Capture(kDocument, "r3.png").cols, 640);
}

TEST_F(Document, GreyHasNoColour) {
    ASSERT_EQ(KqSetColorMode(kDocument, 1), 0);
    // Read as three channels so that a grey JPEG can be checked plane by plane.
    cv::Mat grey = Capture(kDocument, "grey.jpg", kColour);
    std::vector<cv::Mat> planes;
    cv::split(grey, planes);
    // Identical planes mean there is no colour at all.
    EXPECT_EQ(cv::norm(planes[0], planes[1], cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(planes[1], planes[2], cv::NORM_INF), 0);
    KqSetColorMode(kDocument, 0);
    cv::Mat colour = Capture(kDocument, "colour.jpg", kColour);
    cv::split(colour, planes);
    // In colour mode the blue and red planes differ by more than 30 somewhere.
    EXPECT_GT(cv::norm(planes[0], planes[2], cv::NORM_INF), 30);
}

TEST_F(Document, BlackAndWhiteHasTwoLevels) {
    ASSERT_EQ(KqSetColorMode(kDocument, 2), 0);
    // PNG, read unchanged: it is lossless, so the two levels survive the file.
    cv::Mat bw = Capture(kDocument, "bw.png", kUnchanged);
    ASSERT_EQ(bw.channels(), 1);
    int black = cv::countNonZero(bw == 0), white = cv::countNonZero(bw == 255);
    // Every pixel is either 0 or 255.
    EXPECT_EQ(black + white, static_cast<int>(bw.total()));
    EXPECT_GT(black, 0);
    EXPECT_GT(white, black);  // a document: mostly paper
    // Values other than 0, 1 and 2 leave the mode as it is.
    EXPECT_EQ(KqSetColorMode(kDocument, 3), -1);
    // Still two-level after the rejected value, so mode 2 remained.
    cv::Mat still = Capture(kDocument, "bw2.png", kUnchanged);
    EXPECT_EQ(cv::countNonZero(still == 0) + cv::countNonZero(still == 255),
              static_cast<int>(still.total()));
}

TEST_F(Document, ZoomEnlargesTheCentreWithinBounds) {
    cv::Mat whole = Capture(kDocument, "z0.png");
    ASSERT_EQ(KqZoomIn(kDocument), 0);
    cv::Mat zoomed = Capture(kDocument, "z1.png");
    ASSERT_EQ(zoomed.size(), whole.size());
    // One step: the centre 1/1.25 of the picture, enlarged.
    cv::Rect centre(64, 48, 512, 384);
    cv::Mat expected;
    cv::resize(whole(centre), expected, whole.size(), 0, 0, cv::INTER_LINEAR);
    double nearExpected = cv::norm(zoomed, expected, cv::NORM_L1) / whole.total();
    double nearWhole = cv::norm(zoomed, whole, cv::NORM_L1) / whole.total();
    // The zoomed capture must be three times closer to the enlarged centre than to the unzoomed
    // picture.
    EXPECT_LT(nearExpected, nearWhole / 3);
    // Bounded: many steps in end at the largest zoom, and out again at none.
    for (int i = 0; i < 20; ++i) KqZoomIn(kDocument);
    cv::Mat most = Capture(kDocument, "z2.png");
    KqZoomIn(kDocument);
    // At the bound, one more step changes no pixel.
    EXPECT_EQ(cv::norm(Capture(kDocument, "z3.png"), most, cv::NORM_INF), 0);
    for (int i = 0; i < 20; ++i) KqZoomOut(kDocument);
    // Twenty steps out return to the whole picture, up to resampling: under 2 per pixel.
    EXPECT_LT(cv::norm(Capture(kDocument, "z4.png"), whole, cv::NORM_L1) / whole.total(), 2.0);
}

TEST_F(Document, JpegQualityChangesTheSize) {
    KqSetJpgQuality(kDocument, 95);
    std::size_t fine = DecodeBase64(KqGetImageBase64(kDocument)).size();
    KqSetJpgQuality(kDocument, 5);
    std::size_t coarse = DecodeBase64(KqGetImageBase64(kDocument)).size();
    KqSetJpgQuality(kDocument, -40);  // taken as 1
    std::size_t lowest = DecodeBase64(KqGetImageBase64(kDocument)).size();
    // Set back before the checks, because the fixture's TearDown does not reset quality.
    KqSetJpgQuality(kDocument, 85);
    // Quality 5 must at least halve the size at quality 95; the clamped value gives a file no
    // bigger than at quality 5, but still a file.
    EXPECT_LT(coarse * 2, fine);
    EXPECT_LE(lowest, coarse);
    EXPECT_GT(lowest, 0u);
}

TEST_F(Document, AutoRotateStraightensAndCropsThePage) {
    // Captured as PNG so that no compression noise reaches FindPage.
    cv::Mat raw = Capture(kDocument, "skewed.png", kColour);
    EXPECT_GT(Tilt(FindPage(raw)), 3.0);  // the scene's page is skewed

    ASSERT_EQ(KqEnableAutoRotate(kDocument, 1), 0);
    cv::Mat page = Capture(kDocument, "straight.png", kColour);
    ASSERT_FALSE(page.empty());
    // Cropped to the page: portrait, smaller than the frame ...
    EXPECT_LT(page.cols, raw.cols);
    EXPECT_GT(page.rows, page.cols);
    // ... and with its edges along the picture's edges: every border row and
    // column is paper, so no desk shows in the corners.
    cv::Mat grey;
    cv::cvtColor(page, grey, cv::COLOR_BGR2GRAY);
    const int w = grey.cols, h = grey.rows;
    // Strips three pixels wide along all four edges; the darkest pixel in each must be above grey
    // 180, so no desk or shadow shows there.
    for (cv::Rect edge : {cv::Rect(0, 0, w, 3), cv::Rect(0, h - 3, w, 3), cv::Rect(0, 0, 3, h),
                          cv::Rect(w - 3, 0, 3, h)}) {
        double lowest;
        cv::minMaxLoc(grey(edge), &lowest);
        EXPECT_GT(lowest, 180) << edge;
    }
    // The same settings apply to the video.
    received.Reset();
    KqSetVideoBase64CB(kDocument, Collect);
    ASSERT_EQ(KqOpenCamera(kDocument, nullptr), 0);
    ASSERT_TRUE(received.WaitFor(1));
    KqCloseCamera(kDocument);
    KqSetVideoBase64CB(kDocument, nullptr);
    std::lock_guard<std::mutex> lock(received.mutex);
    cv::Mat frame = DecodeImage(DecodeBase64(received.frames[0]));
    // The sizes are equal, so the video frame was cropped just as the still was.
    EXPECT_EQ(frame.size(), page.size());
}

TEST_F(Document, CleanBorderWhitensWhatLiesOutsideThePage) {
    cv::Mat raw = Capture(kDocument, "desk.png", kColour);
    // A 40x40 corner; a blue mean below 150 there shows desk, not paper.
    cv::Rect corner(0, 0, 40, 40);
    EXPECT_LT(cv::mean(raw(corner))[0], 150);  // desk
    ASSERT_EQ(KqEnableCleanBorder(kDocument, 1, 0), 0);
    cv::Mat clean = Capture(kDocument, "clean.png", kColour);
    // Cleaning whitens but does not crop: the size stays 640x480.
    ASSERT_EQ(clean.size(), raw.size());
    // The four 40x40 corners of a 640x480 capture start at x 0 or 600 and at y 0 or 440.
    for (cv::Rect c : {cv::Rect(0, 0, 40, 40), cv::Rect(600, 0, 40, 40), cv::Rect(0, 440, 40, 40),
                       cv::Rect(600, 440, 40, 40)}) {
        double lowest;
        cv::minMaxLoc(clean(c), &lowest);
        EXPECT_EQ(lowest, 255) << c;
    }
    // The page keeps its text.
    cv::Mat grey;
    cv::cvtColor(clean, grey, cv::COLOR_BGR2GRAY);
    // More than 1000 pixels darker than grey 80 show that the text survived.
    EXPECT_GT(cv::countNonZero(grey < 80), 1000);
}

TEST(Upload, PostsTheCaptureAsMultipartFileField) {
    lumarrow_test::OneShotHttpServer server(200, "stored \xE6\xB5\x8B");  // UTF-8 "测"
    std::string answer = KqCapture2HttpServer(kDocument, server.url().c_str());
    EXPECT_EQ(answer, "stored \xB2\xE2");  // handed on in CP936
    // The raw request the server received, headers and body.
    std::string request = server.Request();
    EXPECT_THAT(request, StartsWith("POST /upload HTTP/1.1\r\n"));
    EXPECT_THAT(request, HasSubstr("multipart/form-data; boundary="));
    // The capture is sent in a form field named file, with a .jpg filename and the image/jpeg
    // type.
    EXPECT_THAT(request, HasSubstr("Content-Disposition: form-data; name=\"file\"; filename=\""));
    EXPECT_THAT(request, HasSubstr(".jpg\"\r\nContent-Type: image/jpeg\r\n\r\n\xFF\xD8\xFF"));
    // The JPEG body starts after the part headers' blank line with FF D8 FF and ends where the
    // next boundary line's CRLF and dashes begin.
    std::size_t start = request.find("\r\n\r\n\xFF\xD8\xFF");
    ASSERT_NE(start, std::string::npos);
    // Searching from start + 4 skips the blank line itself.
    std::size_t end = request.find("\r\n--", start + 4);
    ASSERT_NE(end, std::string::npos);
    std::vector<unsigned char> jpeg(request.begin() + start + 4, request.begin() + end);
    cv::Mat image = DecodeImage(jpeg);
    EXPECT_EQ(image.cols, 640);
    EXPECT_EQ(image.rows, 480);
}

TEST(Upload, UrlMayCarryQuotes) {
    lumarrow_test::OneShotHttpServer server(200, "ok");
    std::string quoted = "\"" + server.url() + "\"";
    // The quotes around the URL are removed before the request is sent.
    EXPECT_STREQ(KqCapture2HttpServer(kFace, quoted.c_str()), "ok");
}

TEST(Upload, ServerErrorGivesAnErrorText) {
    lumarrow_test::OneShotHttpServer server(500, "broken");
    // A server error gives text that names the HTTP status.
    EXPECT_THAT(KqCapture2HttpServer(kDocument, server.url().c_str()),
                StartsWith("Upload failed: the server answered HTTP 500"));
}

TEST(Upload, UnreachableServerGivesAnErrorText) {
    // A URL on a port where this test started no server.
    std::string url = "http://127.0.0.1:" + std::to_string(torvane_test::FreePort()) + "/";
    std::string answer = KqCapture2HttpServer(kDocument, url.c_str());
    EXPECT_THAT(answer, StartsWith("Upload failed: "));
    // The prefix "Upload failed: " is 15 characters long, so a length above 16 means a reason
    // follows it.
    EXPECT_GT(answer.size(), 16u);
    // An empty URL and a scheme other than HTTP fail the same way, with text.
    EXPECT_THAT(KqCapture2HttpServer(kDocument, ""), StartsWith("Upload failed: "));
    EXPECT_THAT(KqCapture2HttpServer(kDocument, "ftp://127.0.0.1/x"),
                StartsWith("Upload failed: "));
}

TEST(Upload, SilentServerTimesOut) {
    // The server takes the request but never answers; the devices file's upload timeout of 2 keeps
    // this wait short.
    lumarrow_test::OneShotHttpServer server(200, "", /*answer=*/false);
    EXPECT_THAT(KqCapture2HttpServer(kDocument, server.url().c_str()),
                AllOf(StartsWith("Upload failed: "), HasSubstr("timed out")));
}

TEST(Trace, EveryCallLeavesALine) {
    // Calls with the bad index 5 and with a null argument still write a line each, whether they
    // fail or not.
    KqOpenCamera(kCount, nullptr);
    KqSetVideoBase64CB(kCount, Collect);
    KqCapture(kCount, "/tmp/a b.jpg");
    KqEnableCleanBorder(kCount, 1, 0);
    KqGetCamIndex("1234", "5678");
    KqConvertBase64(nullptr);
    std::string trace = lumarrow_test::ReadText(TracePath());
    // KqInit ran in main() before any test, so its line opens the file.
    EXPECT_THAT(trace, StartsWith("KqInit()\n"));
    // A null pointer appears as null, a callback as cb, and strings in quotes with their blanks
    // kept.
    EXPECT_THAT(trace, HasSubstr("\nKqOpenCamera(5, null)\n"));
    EXPECT_THAT(trace, HasSubstr("\nKqSetVideoBase64CB(5, cb)\n"));
    EXPECT_THAT(trace, HasSubstr("\nKqCapture(5, \"/tmp/a b.jpg\")\n"));
    EXPECT_THAT(trace, HasSubstr("\nKqEnableCleanBorder(5, 1, 0)\n"));
    EXPECT_THAT(trace, HasSubstr("\nKqGetCamIndex(\"1234\", \"5678\")\n"));
    EXPECT_THAT(trace, HasSubstr("\nKqConvertBase64(null)\n"));
}

void WriteDevicesFile() {
    std::string folder = scratch->Path("pictures");
    std::filesystem::create_directory(folder);
    std::filesystem::create_directory(scratch->Path("nothing"));
    // Three JPEGs (and a file that is no picture) in name order b, c, d.
    const cv::Scalar colours[] = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}};
    for (int i = 0; i < 3; ++i) {
        cv::Mat image(240, 320, CV_8UC3, colours[i]);
        cv::putText(image, std::to_string(i), {100, 150}, cv::FONT_HERSHEY_SIMPLEX, 3,
                    {255, 255, 255}, 5);
        std::vector<unsigned char> bytes;
        bytes = EncodeImage("jpg", image);
        // The names b.jpg, c.jpg and d.jpg sort after a.txt, so the text file comes first in the
        // folder.
        std::string name = folder + "/" + static_cast<char>('b' + i) + ".jpg";
        std::ofstream(name, std::ios::binary)
            .write(reinterpret_cast<char*>(bytes.data()), bytes.size());
        // The encoded bytes are kept, not the image, because folder frames are compared unchanged.
        folderFiles.push_back(bytes);
    }
    // A file that is not a picture, which the folder camera must skip.
    std::ofstream(folder + "/a.txt") << "not a picture";

    std::ofstream ini(scratch->Path("devices.ini"));
    // Camera 0's name is written as UTF-8 bytes. Camera 2's source is a quoted folder name
    // relative to the scratch folder, camera 4's is an absolute path and camera 3 has no source
    // line. The trace file is the one the Trace test reads.
    ini << "[cameras]\ncount=5\n"
        << "[camera0]\nname=Document \xE6\xB5\x8B\xE8\xAF\x95\nvid=0C45\npid=6366\nwidth=640\n"
           "height=480\nfps=0\nsource=document\n"
        << "[camera1]\nname=Face\nvid=0C45\npid=6367\nwidth=320\nheight=240\nfps=60\nsource=face\n"
        << "[camera2]\nname=Folder\nvid=1111\npid=2222\nfps=0\nsource=\"pictures\"\n"
        << "[camera3]\nname=\nvid=ABCD\npid=12ef\nwidth=320\nheight=240\nfps=60\n"
        << "[camera4]\nname=Empty\nsource=" << scratch->Path("nothing") << "\n"
        << "[upload]\ntimeout=2\n"
        << "[trace]\nfile=" << TracePath() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The temporary folder lives until main returns, after every test has run.
    torvane_test::TempDir folder;
    scratch = &folder;
    WriteDevicesFile();
    // Set before KqInit so that the library reads this test's devices file.
    setenv("LUMARROW_DEVICES", scratch->Path("devices.ini").c_str(), 1);
    KqInit();
    int result = RUN_ALL_TESTS();
    // Cleared before folder is destroyed, so no one can use a pointer to it afterwards.
    scratch = nullptr;
    return result;
}
