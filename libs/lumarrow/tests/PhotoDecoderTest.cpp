// The photo decoder: every calling convention through the helper program,
// auto's choice by the names a decoder exports, the raw and BMP checks, and
// the helper's isolation from the service (descriptors, signals, process
// group, limits, working directory).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "Config.h"
#include "fake/FakeCardReader.h"
#include "idcard/IdCardReader.h"
#include "idcard/decoder/PhotoDecoder.h"
#include "support/ElfHeader.h"
#include "support/TempDir.h"

namespace lumarrow {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::PhotoBytes;

// Builds the path of a test double library from its short name, e.g. "raw" gives
// PHOTO_DECODER_DOUBLES + "/libphoto_decoder_raw.so".
std::string Double(const std::string& name) {
    return std::string(PHOTO_DECODER_DOUBLES) + "/libphoto_decoder_" + name + ".so";
}

// An empty function leaves the function name to ChooseDecoder's search of the library's exports.
// The 5000 ms timeout is long enough for every well-behaved double; only the overrun test lowers
// it.
DecoderSettings Settings(const std::string& library, const std::string& function = "") {
    DecoderSettings settings;
    settings.helper = PHOTO_DECODER_HELPER;
    settings.library = library;
    settings.function = function;
    settings.timeoutMs = 5000;
    return settings;
}

// Checks the size and four corners of the picture every double makes from PhotoBytes. The top and
// bottom rows have different colours, so a picture decoded upside down (BMP rows are stored
// bottom-up) fails here.
void ExpectTheInputsColours(const cv::Mat& photo, const std::string& name) {
    ASSERT_EQ(photo.size(), cv::Size(102, 126)) << name;
    EXPECT_EQ(photo.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 200)) << name;    // top left
    EXPECT_EQ(photo.at<cv::Vec3b>(0, 101), cv::Vec3b(10, 20, 200)) << name;  // top right
    EXPECT_EQ(photo.at<cv::Vec3b>(125, 0), cv::Vec3b(1, 2, 3)) << name;      // bottom row
    EXPECT_EQ(photo.at<cv::Vec3b>(125, 101), cv::Vec3b(1, 2, 3)) << name;
}

// Each case names the convention and function ChooseDecoder must pick, then decodes through the
// helper. The licensed double is copied into a temporary folder with a license.dat beside it, so
// it can find its licence in its own folder.
TEST(PhotoDecoder, EveryConventionGivesThePhoto) {
    torvane_test::TempDir licensed("photo-decoder-licensed");
    fs::copy_file(Double("licensed"), fs::path(licensed.path()) / "libdecoder.so");
    std::ofstream(fs::path(licensed.path()) / "license.dat") << "licence\n";
    const struct {
        const char* name;
        DecoderSettings settings;
        DecoderConvention convention;
        const char* function;
    } cases[] = {
        {"a BMP by an unknown name", Settings(Double("good"), "fake_decode"),
         DecoderConvention::kBufferBmp, "fake_decode"},
        {"raw pixels, two arguments", Settings(Double("raw")), DecoderConvention::kBufferRaw,
         "wlt2Bmp"},
        {"raw pixels with the maker's code", Settings(Double("raw_flag")),
         DecoderConvention::kBufferRawFlag, "unpack"},
        {"the same, C++ linkage, padded rows", Settings(Double("raw_flag_cpp")),
         DecoderConvention::kBufferRawFlag, "_Z6unpackPcS_i"},
        {"a file beside the input", Settings(Double("file")), DecoderConvention::kFile, "GetBmp"},
        {"a licence in its folder",
         Settings((fs::path(licensed.path()) / "libdecoder.so").string(), "fake_decode"),
         DecoderConvention::kBufferBmp, "fake_decode"},
    };
    // Taken by value because each case's settings are changed below before use.
    for (auto c : cases) {
        // The raw_flag doubles need this code to write anything; without it they write nothing, as
        // the wrong-code case in FailuresSayWhy shows. The other doubles are given it too.
        c.settings.flag = 158;
        // Only the licensed double has an init function, and it must run before decoding.
        if (std::string(c.name) == "a licence in its folder") c.settings.init = "InitDecoder";
        const DecoderChoice choice = ChooseDecoder(c.settings, SystemClock());
        ASSERT_TRUE(choice.usable) << c.name << ": " << choice.why;
        EXPECT_EQ(choice.convention, c.convention) << c.name;
        EXPECT_EQ(choice.function, c.function) << c.name;
        cv::Mat photo;
        std::string why;
        // Decodes through the helper program with the convention and function chosen above; why
        // holds the reason if it fails.
        ASSERT_TRUE(DecodeCardPhoto(c.settings, choice, PhotoBytes(), SystemClock(), photo, &why))
            << c.name << ": " << why;
        ExpectTheInputsColours(photo, c.name);
    }
}

// Every case must make DecodeCardPhoto return false, and why must contain the case's phrase. This
// holds whether ChooseDecoder found the library unusable or the helper failed later.
TEST(PhotoDecoder, FailuresSayWhy) {
    torvane_test::TempDir unlicensed("photo-decoder-unlicensed");
    fs::copy_file(Double("licensed"), fs::path(unlicensed.path()) / "libdecoder.so");
    // Replaces auto with a named convention, to force a decoder to be called in a way that does
    // not match its output.
    auto explicitly = [](DecoderSettings settings, const char* convention) {
        settings.convention = convention;
        return settings;
    };
    // The same licensed double, but with no license.dat beside it, so its init fails and the
    // decoder reports result -1.
    DecoderSettings withoutLicence =
        Settings((fs::path(unlicensed.path()) / "libdecoder.so").string(), "fake_decode");
    withoutLicence.init = "InitDecoder";
    const struct {
        const char* name;
        DecoderSettings settings;
        const char* why;
    } cases[] = {
        {"crashes", Settings(Double("crashing"), "fake_decode"), "crashed"},
        {"no such function", Settings(Double("good"), "no_such_function"), "exit status 3"},
        {"no decoder", Settings(""), "no photo decoder is set"},
        {"a wrong maker's code", Settings(Double("raw_flag")), "wrote nothing (result 0)"},
        {"no licence file", withoutLicence, "wrote nothing (result -1)"},
        {"raw pixels taken for a BMP", explicitly(Settings(Double("raw"), "wlt2Bmp"), "buffer-bmp"),
         "not a 102x126 24-bit BMP"},
        {"a BMP taken for raw pixels",
         explicitly(Settings(Double("good"), "fake_decode"), "buffer-raw"),
         "not 38556 or 38808 bytes"},
        {"no known name", Settings(Double("good")), "exports none of"},
        {"an unknown convention", explicitly(Settings(Double("good"), "fake_decode"), "bitmap"),
         "is none of auto"},
    };
    // The choice is passed on even when it is unusable, so the reason DecodeCardPhoto gives is the
    // one tested.
    for (const auto& c : cases) {
        cv::Mat photo;
        std::string why;
        const DecoderChoice choice = ChooseDecoder(c.settings, SystemClock());
        EXPECT_FALSE(DecodeCardPhoto(c.settings, choice, PhotoBytes(), SystemClock(), photo, &why))
            << c.name;
        EXPECT_THAT(why, ::testing::HasSubstr(c.why)) << c.name;
    }
}

// Only the two exact lengths are accepted: 102*126*3 = 38556 with packed rows, and 126*308 = 38808
// with each 306-byte row padded to a multiple of four. One byte either side, a larger size, and
// empty input are rejected.
TEST(PhotoDecoder, RawPicturesOfTheTwoSizesOnly) {
    const std::pair<std::size_t, bool> sizes[] = {{38556, true},  {38808, true},  {38555, false},
                                                  {38557, false}, {38862, false}, {0, false}};
    for (const auto& [size, good] : sizes) {
        cv::Mat photo;
        EXPECT_EQ(ParseRawPhoto(Bytes(size, 7), photo), good) << size;
    }
}

// Reads "key value" lines.
std::map<std::string, std::string> ReadReport(const fs::path& path) {
    // A line with no space maps its whole text to an empty value. A repeated key keeps its last
    // value.
    std::map<std::string, std::string> report;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t space = line.find(' ');
        report[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return report;
}

// The spy double writes a report of what the helper process saw to the path in PHOTO_DECODER_SPY.
// Before decoding, the test gives the parent a leaked descriptor and a blocked, ignored SIGTERM,
// so the report shows whether the helper resets them.
TEST(PhotoDecoder, TheHelperGetsOnlyItsSocketDefaultSignalsAndLimits) {
    torvane_test::TempDir folder("photo-decoder-spy");
    const fs::path reportPath = fs::path(folder.path()) / "report";
    // Set before decoding so the helper, and the double it loads, inherit it.
    setenv("PHOTO_DECODER_SPY", reportPath.c_str(), 1);
    // What the service may hold: a descriptor without close-on-exec, SIGTERM
    // blocked and ignored.
    const int leaked = open("/dev/null", O_RDONLY);
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &old);
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, &previous);

    DecoderSettings settings = Settings(Double("spy"), "fake_decode");
    cv::Mat photo;
    std::string why;
    const bool decoded = DecodeCardPhoto(settings, ChooseDecoder(settings, SystemClock()),
                                         PhotoBytes(), SystemClock(), photo, &why);
    // Restored before the ASSERT below, which returns early on failure and would otherwise leave
    // later tests with SIGTERM blocked and ignored.
    sigaction(SIGTERM, &previous, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(leaked);
    unsetenv("PHOTO_DECODER_SPY");
    ASSERT_TRUE(decoded) << why;

    std::map<std::string, std::string> report = ReadReport(reportPath);
    EXPECT_EQ(report["fds"], "0 1 2");
    EXPECT_EQ(report["blocked_term"], "0");
    EXPECT_EQ(report["term_default"], "1");
    EXPECT_EQ(report["own_group"], "1");
    // The helper also runs in its own process group with no_new_privs set.
    EXPECT_EQ(report["no_new_privs"], "1");
    // Canonical, because the report gives the helper's resolved working directory, and the
    // configured path may hold symlinks or relative parts.
    EXPECT_EQ(fs::path(report["cwd"]), fs::canonical(PHOTO_DECODER_DOUBLES));
#if !defined(__SANITIZE_ADDRESS__) && !defined(UNDER_USER_EMULATOR)
    // A 512 MiB address-space limit, 536870912 bytes. The check is skipped under AddressSanitizer
    // or a user-mode emulator.
    EXPECT_EQ(report["address_space"], std::to_string(512ull * 1024 * 1024));
#endif
}

// The hanging double starts a child and writes its pid to the report file, then never returns.
// After the 700 ms timeout, the child must be gone too, not only the helper.
TEST(PhotoDecoder, AnOverrunningDecoderIsKilledWithWhatItStarted) {
    torvane_test::TempDir folder("photo-decoder-hanging");
    const fs::path reportPath = fs::path(folder.path()) / "child";
    setenv("PHOTO_DECODER_SPY", reportPath.c_str(), 1);
    DecoderSettings settings = Settings(Double("hanging"), "fake_decode");
    settings.timeoutMs = 700;
    cv::Mat photo;
    std::string why;
    EXPECT_FALSE(DecodeCardPhoto(settings, ChooseDecoder(settings, SystemClock()), PhotoBytes(),
                                 SystemClock(), photo, &why));
    unsetenv("PHOTO_DECODER_SPY");
    EXPECT_THAT(why, ::testing::HasSubstr("did not finish within 700 ms"));
    std::ifstream in(reportPath);
    pid_t child = 0;
    ASSERT_TRUE(in >> child) << "the decoder wrote no child";
    // The orphan is reaped by init once killed; give it a moment.
    bool gone = false;
    // Polls for up to 200 * 10 ms = 2 s. Signal 0 only tests whether the pid exists, and ESRCH
    // means it no longer does.
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = kill(child, 0) != 0 && errno == ESRCH;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the decoder's child " << child << " outlived it";
}

// The maker's decoder is per architecture: one of another is named when the
// library starts, not left to the helper's bare loader error at each card.
TEST(PhotoDecoder, ADecoderOfAnotherArchitectureIsNamedAtStart) {
    // A file with another architecture's ELF header, put where the decoder library is configured.
    // Building the reader must log the mismatch once on stderr, naming the architecture it was
    // built for.
    torvane_test::TempDir dir;
    std::string foreign;
    DevicesConfig devices;
    devices.idcard.reader.port = "off";
    devices.idcard.reader.decoder =
        dir.Write("decoder.so", torvane_test::ForeignElfHeader(&foreign));
    devices.idcard.reader.decoderFunction = "fake_decode";
    ::testing::internal::CaptureStderr();
    { IdCardReader reader(devices); }
    EXPECT_THAT(
        ::testing::internal::GetCapturedStderr(),
        ::testing::HasSubstr("libLumarrow: [idcard] decoder=" + devices.idcard.reader.decoder +
                             ": wrong architecture: built for " + foreign));
    // A decoder of the right architecture makes the reader print nothing.
    devices.idcard.reader.decoder = Double("good");
    ::testing::internal::CaptureStderr();
    { IdCardReader reader(devices); }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace lumarrow
