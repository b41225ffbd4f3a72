// The library's parts on their own: Base64, texts, paths, the drawn codes,
// page finding, the pipeline's pass-through and the stream thread.
#include <ZXing/ReadBarcode.h>
#include <ZXing/TextUtfEncoding.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <random>

#include "Base64.h"
#include "FileIo.h"
#include "HolderPortrait.h"
#include "Page.h"
#include "Pipeline.h"
#include "Stream.h"
#include "TestSupport.h"
#include "Text.h"
#include "sources/Source.h"
#include "sources/virtual/DocumentScene.h"
#include "sources/virtual/FaceScene.h"
#include "sources/virtual/FolderSource.h"

namespace lumarrow {
namespace {

// Wraps EncodeBase64, which fills a caller-supplied string, so each test can compare a returned
// value; the cast only relabels the same bytes as unsigned.
std::string Base64(const std::string& bytes) {
    std::string out;
    EncodeBase64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
    return out;
}

// The inputs cover every length remainder modulo 3: a remainder of 0 gives no padding, 1 gives
// "==" and 2 gives "=". The last vector's expected text is made only of '+' and '/', the two
// symbols that come after the letters and digits.
TEST(Base64, KnownVectors) {
    EXPECT_EQ(Base64(""), "");
    EXPECT_EQ(Base64("f"), "Zg==");
    EXPECT_EQ(Base64("fo"), "Zm8=");
    EXPECT_EQ(Base64("foo"), "Zm9v");
    EXPECT_EQ(Base64("foob"), "Zm9vYg==");
    EXPECT_EQ(Base64("fooba"), "Zm9vYmE=");
    EXPECT_EQ(Base64("foobar"), "Zm9vYmFy");
    EXPECT_EQ(Base64("Many hands make light work."), "TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu");
    EXPECT_EQ(Base64(std::string("\xFB\xFF\xBF", 3)), "+/+/");
}

// The fixed seed makes a failure repeat exactly. Sizes 0 to 299 reach each remainder modulo 3 many
// times, and the length check runs before the content check so the two kinds of mismatch show
// apart.
TEST(Base64, RoundTripsEveryLength) {
    std::mt19937 random(7);
    for (std::size_t size = 0; size < 300; ++size) {
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        std::string text = Base64(bytes);
        // Padded output is four characters for each started group of three bytes; for example, 4
        // bytes give 8 characters, as in "Zm9vYg==".
        ASSERT_EQ(text.size(), Base64Length(size));
        std::vector<unsigned char> back = lumarrow_test::DecodeBase64(text);
        ASSERT_EQ(std::string(back.begin(), back.end()), bytes) << size;
    }
}

// One character at a time, as RFC 4648 describes it.
std::string PlainBase64(const unsigned char* data, std::size_t size) {
    // Index 62 is '+' and index 63 is '/', the two characters the encoder must place without a
    // letter or digit range.
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        // n is how many bytes are left in this group, from 1 to 3; only the final group can have
        // fewer than 3.
        const std::size_t n = std::min<std::size_t>(3, size - i);
        // Packs the group big-endian into the low 24 bits; absent bytes stay zero, so the unused
        // bits after real data are zero as padding requires.
        std::uint32_t v = std::uint32_t{data[i]} << 16;
        if (n > 1) v |= std::uint32_t{data[i + 1]} << 8;
        if (n > 2) v |= data[i + 2];
        // Takes four 6-bit fields from high to low. For "f" (0x66), v is 0x660000, the fields give
        // 25 and 32, and the output is "Zg".
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        // One real byte fills only two characters and two real bytes fill three; the remaining
        // places get '='.
        out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        out += n > 2 ? kAlphabet[v & 63] : '=';
    }
    return out;
}

// Long inputs take the wide path where the processor has one: every value of
// every position, at every start and end around its steps.
TEST(Base64, LongInputsMatchThePlainEncoding) {
    // The first two bytes of triple n are n's low and high byte, so all 65536 pairs occur. The
    // third is n*7+3, and because 7 is odd it runs through all 256 values.
    std::vector<unsigned char> bytes(3 * 65536 + 64);
    for (std::size_t i = 0; i + 1 < 3 * 65536; i += 3) {
        const std::size_t n = i / 3;
        bytes[i] = static_cast<unsigned char>(n);
        bytes[i + 1] = static_cast<unsigned char>(n >> 8);
        bytes[i + 2] = static_cast<unsigned char>(n * 7 + 3);
    }
    // The seeded 64-byte tail makes the total length 3*65536+64, which leaves a remainder of 1, so
    // the full encoding must end in "==".
    std::mt19937 random(11);
    for (std::size_t i = 3 * 65536; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(random());
    std::string text;
    EncodeBase64(bytes.data(), bytes.size(), text);
    ASSERT_EQ(text, PlainBase64(bytes.data(), bytes.size()));
    // Starts 0 to 7 move the input pointer off any alignment, and sizes 0 to 119 cross every
    // remainder and short length. The same output string is reused, so stale content from the
    // previous call would also show.
    for (std::size_t start = 0; start < 8; ++start)
        for (std::size_t size = 0; size < 120; ++size) {
            EncodeBase64(bytes.data() + start, size, text);
            ASSERT_EQ(text, PlainBase64(bytes.data() + start, size)) << start << " " << size;
        }
}

// Encodes big, then small, then big again into one string. The unchanged data pointer shows that
// shrinking kept the capacity from the first call, about 133 thousand characters, so regrowing
// needed no new allocation.
TEST(Base64, ReusesTheOutputBuffer) {
    std::string out;
    std::vector<unsigned char> big(100000, 7), small(10, 7);
    EncodeBase64(big.data(), big.size(), out);
    const char* memory = out.data();
    EncodeBase64(small.data(), small.size(), out);
    EncodeBase64(big.data(), big.size(), out);
    EXPECT_EQ(out.data(), memory);
}

TEST(Text, Utf8Check) {
    EXPECT_TRUE(IsUtf8("plain"));
    EXPECT_TRUE(IsUtf8("\xE6\xB5\x8B\xF0\x9F\x98\x80"));
    EXPECT_FALSE(IsUtf8("\xB2\xE2"));      // CP936
    EXPECT_FALSE(IsUtf8("\xE6\xB5"));      // cut short
    EXPECT_FALSE(IsUtf8("\xC0\xAF"));      // overlong
    EXPECT_FALSE(IsUtf8("\xED\xA0\x80"));  // surrogate
    EXPECT_EQ(ToProgramText("ok \xE6\xB5\x8B"), "ok \xB2\xE2");
    EXPECT_EQ(ToProgramText("ok \xB2\xE2"), "ok \xB2\xE2");
}

TEST(Paths, QuotesAtTheEndsGo) {
    // Only a quote at either end is removed; quotes inside the path stay. A lone quote and a null
    // pointer both give an empty string.
    EXPECT_EQ(StripQuotes("\"/tmp/a b.jpg\""), "/tmp/a b.jpg");
    EXPECT_EQ(StripQuotes("/tmp/a.jpg\""), "/tmp/a.jpg");
    EXPECT_EQ(StripQuotes("/tmp/\"x\"/a.jpg"), "/tmp/\"x\"/a.jpg");
    EXPECT_EQ(StripQuotes("\""), "");
    EXPECT_EQ(StripQuotes(nullptr), "");
    // Only the last path component counts, so the dot in "a.b" is ignored. The extension is
    // lower-cased, and a name without a dot gives an empty extension.
    EXPECT_EQ(LowerExtension("/a.b/C.JPeG"), "jpeg");
    EXPECT_EQ(LowerExtension("/a.b/file"), "");
}

// The program hands over files it opened as /proc/self/fd/N: writes reach
// that file even after its name was given to another, and a capture's format
// comes from the file's own name.
TEST(Paths, DescriptorNamesLeadToTheOpenFile) {
    torvane_test::TempDir folder;
    const std::string scan = folder.Path("scan.PNG");
    // O_EXCL makes the file new to this test, and mode 0600 keeps it private to the user.
    int fd = ::open(scan.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    EXPECT_TRUE(IsDescriptorName(name));
    // Only the bare prefix followed by a number is accepted; an empty number, a trailing path, a
    // non-digit, another prefix and a relative form are all refused.
    for (const char* other : {"/proc/self/fd/", "/proc/self/fd/3/a.jpg", "/proc/self/fd/x",
                              "/tmp/proc/self/fd/3", "proc/self/fd/3"})
        EXPECT_FALSE(IsDescriptorName(other)) << other;
    // The descriptor name resolves to the real file name, so its upper-case ".PNG" gives "png". An
    // ordinary path comes back unchanged.
    EXPECT_EQ(NameBehind(name), scan);
    EXPECT_EQ(LowerExtension(NameBehind(name)), "png");
    EXPECT_EQ(NameBehind("/a/b.jpg"), "/a/b.jpg");

    // Another file renamed over the name meanwhile is left alone.
    const std::string planted = folder.Path("planted");
    ASSERT_TRUE(WriteWholeFile(planted, reinterpret_cast<const unsigned char*>("theirs"), 6));
    // After the rename the descriptor still refers to the original file, which now has no name,
    // while the name points to the planted file.
    ASSERT_EQ(std::rename(planted.c_str(), scan.c_str()), 0);
    const unsigned char bytes[] = {1, 2, 3};
    const std::function<bool(int)> writeThree = [&](int out) { return WriteAll(out, bytes, 3); };
    // Tries a plain write of 2 bytes, then a replace of 3 bytes. fstat on the held descriptor sees
    // sizes 2 and then 3, which proves both writes reached the open file and not the file now
    // under the name.
    for (bool replace : {false, true}) {
        ASSERT_TRUE(replace ? ReplaceFileWith(name, 0666, writeThree)
                            : WriteWholeFile(name, bytes, 2));
        struct stat info {};
        ASSERT_EQ(::fstat(fd, &info), 0);
        EXPECT_EQ(info.st_size, replace ? 3 : 2) << replace;
    }
    std::vector<unsigned char> theirs;
    // The planted file still holds its own six bytes, so neither write followed the name.
    ASSERT_TRUE(ReadWholeFile(scan, theirs));
    EXPECT_EQ(std::string(theirs.begin(), theirs.end()), "theirs");
    ::close(fd);
    // Any other name that is a link is still never written through.
    ASSERT_EQ(::symlink(scan.c_str(), folder.Path("link.jpg").c_str()), 0);
    EXPECT_FALSE(WriteWholeFile(folder.Path("link.jpg"), bytes, 3));
}

// Reads every code of one format on a picture with the barcode library.
std::vector<std::string> ReadCodes(const cv::Mat& bgr, ZXing::BarcodeFormat format) {
    cv::Mat grey;
    // Converted to grey because the view is passed as Lum, one byte per pixel. The row step is
    // passed so padded rows are read correctly.
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    ZXing::DecodeHints hints;
    hints.setFormats(format);
    // Rotation is tried so codes drawn at an angle are still found.
    hints.setTryRotate(true);
    std::vector<std::string> texts;
    for (const ZXing::Result& result :
         ZXing::ReadBarcodes({grey.data, grey.cols, grey.rows, ZXing::ImageFormat::Lum,
                              static_cast<int>(grey.step)},
                             hints))
        texts.push_back(ZXing::TextUtfEncoding::ToUtf8(result.text()));
    return texts;
}

TEST(DocumentScene, CarriesReadableQrAndCode128) {
    // One 1280x720 frame must hold exactly one QR code with the given text. A separately rendered
    // page must hold exactly one Code 128.
    DocumentScene scene(cv::Size(1280, 720), "TORVANE-0001");
    Frame frame;
    scene.Next(frame);
    EXPECT_EQ(frame.pixels.size(), cv::Size(1280, 720));
    EXPECT_EQ(ReadCodes(frame.pixels, ZXing::BarcodeFormat::QRCode),
              std::vector<std::string>{"TORVANE-0001"});
    cv::Mat page = RenderPage(cv::Size(600, 850), "ABC-42");
    EXPECT_EQ(ReadCodes(page, ZXing::BarcodeFormat::Code128), std::vector<std::string>{"ABC-42"});
}

TEST(DocumentScene, ConsecutiveFramesDifferAndCurrentRepeats) {
    DocumentScene scene(cv::Size(320, 240), "X");
    Frame a, b, c;
    scene.Next(a);
    scene.Current(b);
    scene.Next(c);
    // NORM_INF is the largest per-pixel difference, so 0 means Current repeated the last frame
    // exactly, while the following Next changed at least one pixel.
    EXPECT_EQ(cv::norm(a.pixels, b.pixels, cv::NORM_INF), 0);
    EXPECT_GT(cv::norm(a.pixels, c.pixels, cv::NORM_INF), 0);
}

TEST(FaceScene, ShowsThePortraitAndMoves) {
    FaceScene scene(cv::Size(640, 480), DrawPlaceholderPortrait(cv::Size(300, 400)));
    Frame a, b;
    scene.Next(a);
    for (int i = 0; i < 10; ++i) scene.Next(b);
    EXPECT_EQ(a.pixels.size(), cv::Size(640, 480));
    EXPECT_GT(cv::norm(a.pixels, b.pixels, cv::NORM_INF), 0);
    // Something other than the background in the middle: the holder.
    cv::Scalar middle = cv::mean(a.pixels(cv::Rect(280, 200, 80, 80)));
    EXPECT_GT(cv::norm(middle - kFaceBackground), 30);
}

TEST(Portrait, TakesTheConfiguredPhotoElseDrawsOne) {
    torvane_test::TempDir folder;
    cv::Mat photo(200, 150, CV_8UC3, cv::Scalar(10, 200, 30));
    std::vector<unsigned char> png;
    png = lumarrow_test::EncodeImage("png", photo);
    ASSERT_TRUE(WriteWholeFile(folder.Path("holder.png"), png.data(), png.size()));
    DevicesConfig devices;
    devices.directory = folder.path();
    // The relative name is resolved against devices.directory. PNG is lossless, so the loaded
    // pixels must match exactly.
    devices.holderPhoto = "holder.png";  // relative to the devices file
    cv::Mat loaded = LoadHolderPortrait(devices);
    EXPECT_EQ(loaded.size(), photo.size());
    EXPECT_EQ(cv::norm(loaded, photo, cv::NORM_INF), 0);
    // Without a usable photo: the built-in one, or in a build without it a
    // drawn head.
    const cv::Mat builtIn = BuiltInHolderPhoto();
    const cv::Size fallback = builtIn.empty() ? cv::Size(360, 480) : builtIn.size();
    // A missing file and an empty name must both give the fallback size.
    devices.holderPhoto = folder.Path("missing.png");
    EXPECT_EQ(LoadHolderPortrait(devices).size(), fallback);
    devices.holderPhoto.clear();
    EXPECT_EQ(LoadHolderPortrait(devices).size(), fallback);
}

TEST(FolderSource, ShowsNewFilesOnTheNextRound) {
    torvane_test::TempDir folder;
    auto write = [&](const std::string& name, cv::Scalar colour) {
        std::vector<unsigned char> jpeg;
        jpeg = lumarrow_test::EncodeImage("jpg", cv::Mat(60, 80, CV_8UC3, colour));
        EXPECT_TRUE(WriteWholeFile(folder.Path(name), jpeg.data(), jpeg.size()));
        return jpeg;
    };
    // Files written after the first Next appear on the next call. The frame carries the file's
    // bytes unchanged as JPEG, and Next cycles a, b, a while Current repeats b.
    FolderSource source(folder.path());
    Frame frame;
    source.Next(frame);
    EXPECT_EQ(frame.kind, Frame::Kind::kPixels);  // the picture that says the folder is empty
    auto a = write("a.jpg", {0, 0, 255});
    auto b = write("b.jpg", {255, 0, 0});
    source.Next(frame);
    EXPECT_EQ(frame.jpeg, a);
    source.Next(frame);
    EXPECT_EQ(frame.jpeg, b);
    source.Current(frame);
    EXPECT_EQ(frame.jpeg, b);
    source.Next(frame);
    EXPECT_EQ(frame.jpeg, a);
}

TEST(MakeSource, NamesAKindOrAFolderAndRefusesAMisspeltKind) {
    torvane_test::TempDir devicesFolder;
    ASSERT_EQ(::mkdir(devicesFolder.Path("pictures").c_str(), 0700), 0);
    const std::string beside = devicesFolder.Path("pictures");
    struct Case {
        const char* source;
        std::string folder;  // the folder it names; empty: refused with the kinds
    };
    const Case cases[] = {
        {"pictures", beside},      // a folder beside devices.ini
        {"\"pictures\"", beside},  // quoted
        {"./pictures", devicesFolder.path() + "/./pictures"},
        {"missing/", devicesFolder.path() + "/missing/"},  // a path: shown as empty
        {"/srv/scans", "/srv/scans"},                      // absolute, existing or not
        {"documnet", ""},                                  // a kind misspelt
        {"Face", ""},                                      // kinds are lower case
        {"", ""},
    };
    // An empty expected folder means the name is refused, and the error must list the accepted
    // kinds from kSourceKinds.
    for (const Case& c : cases) {
        if (c.folder.empty()) {
            try {
                SourceFolder(c.source, devicesFolder.path());
                ADD_FAILURE() << c.source << " was taken for a folder";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(kSourceKinds), std::string::npos) << e.what();
            }
        } else {
            EXPECT_EQ(SourceFolder(c.source, devicesFolder.path()), c.folder) << c.source;
        }
    }

    DevicesConfig devices;
    devices.directory = devicesFolder.path();
    CameraConfig camera;
    camera.source = "docment";
    EXPECT_THROW(MakeSource(camera, devices), std::runtime_error);
    camera.source = "pictures";
    // The temporary pointer lives until the end of the full expression, so the cast on get() stays
    // valid.
    EXPECT_NE(dynamic_cast<FolderSource*>(MakeSource(camera, devices).get()), nullptr);
    camera.source = "document";
    EXPECT_NE(dynamic_cast<DocumentScene*>(MakeSource(camera, devices).get()), nullptr);
}

TEST(PageFinder, FindsTheSkewedPageCorners) {
    DocumentScene scene(cv::Size(1920, 1080), "X");
    Frame frame;
    scene.Current(frame);
    PageFinder finder;
    PageCorners corners;
    ASSERT_TRUE(finder.Find(frame.pixels, corners));
    // The top edge climbs to the right by the scene's skew.
    double angle =
        std::atan2(corners[0].y - corners[1].y, corners[1].x - corners[0].x) * 180 / CV_PI;
    EXPECT_NEAR(angle, DocumentScene::kSkewDegrees, 1.0);
    // A plain picture has no page.
    cv::Mat plain(480, 640, CV_8UC3, cv::Scalar(128, 128, 128));
    // A uniform grey picture has no edges, so Find must report no page.
    EXPECT_FALSE(finder.Find(plain, corners));
}

TEST(Pipeline, PassesJpegThroughUntilASettingNeedsPixels) {
    cv::Mat image(120, 160, CV_8UC3, cv::Scalar(10, 120, 230));
    images::JpegEncoder encoder;
    encoder.Encode(image, 90);
    Frame frame;
    frame.kind = Frame::Kind::kJpeg;
    frame.jpeg.assign(encoder.data(), encoder.data() + encoder.size());

    Pipeline pipeline;
    Settings settings;
    // With default settings the result points into the frame's own JPEG bytes. A quarter turn or a
    // chosen quality forces a new encoding, and the turn swaps 160x120 into 120 wide by 160 high.
    EncodedImage out = pipeline.Jpeg(frame, settings);
    EXPECT_EQ(out.data, frame.jpeg.data());  // no copy, no re-encoding
    settings.quarterTurns = 1;
    out = pipeline.Jpeg(frame, settings);
    EXPECT_NE(out.data, frame.jpeg.data());
    cv::Mat turned =
        lumarrow_test::DecodeImage(std::vector<unsigned char>(out.data, out.data + out.size));
    EXPECT_EQ(turned.size(), cv::Size(120, 160));
    settings = Settings{};
    settings.qualityChosen = true;
    EXPECT_NE(pipeline.Jpeg(frame, settings).data, frame.jpeg.data());
}

TEST(Pipeline, ReusesItsBuffersFromFrameToFrame) {
    DocumentScene scene(cv::Size(640, 480), "X");
    Frame frame;
    Pipeline pipeline;
    Settings settings;
    // Black-and-white and a zoom step both need pixel work. The output pointer and the frame's
    // pixel buffer must stay the same over three more frames.
    settings.color = ColorMode::kBlackWhite;
    settings.zoomStep = 2;
    scene.Next(frame);
    const unsigned char* pixels = pipeline.Pixels(frame, settings).data;
    const unsigned char* source = frame.pixels.data;
    for (int i = 0; i < 3; ++i) {
        scene.Next(frame);
        EXPECT_EQ(pipeline.Pixels(frame, settings).data, pixels);
        EXPECT_EQ(frame.pixels.data, source);
    }
}

TEST(Stream, RunsStepsUntilStoppedAndStopsOnce) {
    Stream stream;
    std::atomic<int> steps{0};
    // Stop with nothing running returns false, and a second Start while running returns false.
    // Stop returns true only once, and no step may run during the 20 ms after it.
    EXPECT_FALSE(stream.Stop());
    ASSERT_TRUE(stream.Start(0, [&] { ++steps; }));
    EXPECT_FALSE(stream.Start(0, [&] { ++steps; }));
    ASSERT_TRUE(lumarrow_test::WaitUntil([&] { return steps >= 5; }));
    EXPECT_TRUE(stream.Stop());
    const int after = steps;
    EXPECT_FALSE(stream.Running());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(steps.load(), after);
    EXPECT_FALSE(stream.Stop());
}

TEST(Stream, SurvivesAFailingStep) {
    Stream stream;
    std::atomic<int> steps{0};
    // The first two steps throw, yet the stream keeps calling the step until the count reaches 3.
    ASSERT_TRUE(stream.Start(0, [&] {
        if (++steps < 3) throw std::runtime_error("no frame");
    }));
    ASSERT_TRUE(lumarrow_test::WaitUntil([&] { return steps >= 3; }));
    EXPECT_TRUE(stream.Stop());
}

TEST(Stream, MayBeStoppedFromItsOwnStepAndStartedAgain) {
    Stream stream;
    std::atomic<int> steps{0};
    std::atomic<bool> stoppedInside{false};
    ASSERT_TRUE(stream.Start(0, [&] {
        // Stop called from inside the step must return true without waiting on its own thread. The
        // stream must then report not running and accept a new Start that makes at least three
        // more steps.
        if (++steps == 2) stoppedInside = stream.Stop();
    }));
    ASSERT_TRUE(lumarrow_test::WaitUntil([&] { return stoppedInside.load(); }));
    EXPECT_FALSE(stream.Running());
    ASSERT_TRUE(stream.Start(0, [&] { ++steps; }));
    const int before = steps;
    ASSERT_TRUE(lumarrow_test::WaitUntil([&] { return steps >= before + 3; }));
    EXPECT_TRUE(stream.Stop());
}

}  // namespace
}  // namespace lumarrow
