// What the first bytes of a file say it is, and an image's size.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "torvane/common/ImageHeader.h"

namespace {

using common::FileKind;

std::string Be16(unsigned v) { return {char(v >> 8), char(v)}; }
std::string Le16(unsigned v) { return {char(v), char(v >> 8)}; }
std::string Le32(std::uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }
std::string Be32(std::uint32_t v) { return Be16(v >> 16) + Be16(v & 0xFFFF); }
std::string Bytes(const char* text, std::size_t size) { return std::string(text, size); }

common::FileHeader Probe(const std::string& bytes) {
    return common::ProbeBytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace

TEST(ImageHeader, KindAndSizeOfEachFormat) {
    std::string app0 = Bytes("\xFF\xE0", 2) + Be16(16) + Bytes("JFIF\0\1\1\0\0\1\0\1\0\0", 14);
    std::string sof0 = Bytes("\xFF\xC0", 2) + Be16(17) + "\x08" + Be16(480) + Be16(640);
    std::string jpeg = Bytes("\xFF\xD8", 2) + app0 + Bytes("\xFF\xFF", 2) + sof0;
    std::string png = Bytes("\x89PNG\r\n\x1A\n", 8) + Be32(13) + "IHDR" + Be32(1920) + Be32(1080);
    std::string bmpCore =
        "BM" + Le32(0) + Le32(0) + Le32(26) + Le32(12) + Le16(30) + Le16(20) + std::string(8, '\0');
    std::string bmpTopDown = "BM" + Le32(0) + Le32(0) + Le32(54) + Le32(40) + Le32(7) +
                             Le32(static_cast<std::uint32_t>(-9)) + std::string(40, '\0');
    std::string gif = "GIF87a" + Le16(11) + Le16(12) + std::string(8, '\0');
    std::string tiffBig = Bytes("MM\0*", 4) + Be32(8) + Be16(2) + Be16(256) + Be16(4) + Be32(1) +
                          Be32(70000) + Be16(257) + Be16(3) + Be32(1) + Be16(5) + Be16(0) + Be32(0);
    // ImageWidth twice: libtiff reads the first, and so does the check.
    std::string tiffTwice = Bytes("II*\0", 4) + Le32(8) + Le16(3) + Le16(256) + Le16(4) + Le32(1) +
                            Le32(40000) + Le16(256) + Le16(4) + Le32(1) + Le32(2) + Le16(257) +
                            Le16(4) + Le32(1) + Le32(4000) + Le32(0);
    std::string vp8x = "RIFF" + Le32(30) + "WEBPVP8X" + Le32(10) + Le32(0) +
                       Bytes("\x3F\x0D\x03", 3) + Bytes("\x1F\x00\x00", 3);
    std::string vp8l = "RIFF" + Le32(30) + "WEBPVP8L" + Le32(5) + "\x2F" +
                       Le32((99u) | (49u << 14)) + std::string(4, '\0');
    std::string vp8 = "RIFF" + Le32(30) + "WEBPVP8 " + Le32(10) + Bytes("\0\0\0\x9D\x01\x2A", 6) +
                      Le16(320) + Le16(240);
    struct {
        const char* name;
        std::string bytes;
        FileKind kind;
        std::uint32_t width, height;
    } cases[] = {
        {"jpeg after a fill byte", jpeg, FileKind::kJpeg, 640, 480},
        {"png", png, FileKind::kPng, 1920, 1080},
        {"bmp core header", bmpCore, FileKind::kBmp, 30, 20},
        {"bmp top-down", bmpTopDown, FileKind::kBmp, 7, 9},
        {"gif", gif, FileKind::kGif, 11, 12},
        {"tiff big-endian, long width", tiffBig, FileKind::kTiff, 70000, 5},
        {"tiff with its width twice", tiffTwice, FileKind::kTiff, 40000, 4000},
        {"webp extended", vp8x, FileKind::kWebp, 200000, 32},
        {"webp lossless", vp8l, FileKind::kWebp, 100, 50},
        {"webp lossy", vp8, FileKind::kWebp, 320, 240},
        {"pdf", "%PDF-1.4\n", FileKind::kPdf, 0, 0},
        {"jpeg without a frame header", Bytes("\xFF\xD8\xFF\xE1", 4) + Be16(4) + "ab",
         FileKind::kJpeg, 0, 0},
    };
    for (const auto& c : cases) {
        common::FileHeader header = Probe(c.bytes);
        EXPECT_EQ(header.kind, c.kind) << c.name;
        EXPECT_EQ(header.width, c.width) << c.name;
        EXPECT_EQ(header.height, c.height) << c.name;
    }
}

TEST(ImageHeader, ClaimsOfHugeImagesAreReadNotBelieved) {
    // A small PNG whose header says 20000x20000: the size is what limits see.
    std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + Be32(13) + "IHDR" + Be32(20000) +
                      Be32(20000) + std::string(5, '\0');
    EXPECT_EQ(Probe(png).Pixels(), 400'000'000u);
    EXPECT_GT(Probe(png).Pixels(), common::kDefaultMaxImagePixels);
}
