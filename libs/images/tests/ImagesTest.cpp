// libs/images: bitmaps, Netpbm maps and a TIFF checked against hand-made
// files, PNG, JPEG and WebP decoding, the EXIF orientation, and broken input.
#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "Bmp.h"
#include "Image.h"
#include "Jpeg.h"
#include "Png.h"
#include "Pnm.h"
#include "Tiff.h"

namespace {

using images::Colour;

void Put16(std::vector<unsigned char>& out, std::uint32_t v) {
    out.push_back(v & 0xFF);
    out.push_back((v >> 8) & 0xFF);
}
void Put32(std::vector<unsigned char>& out, std::uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// A bitmap file header and BITMAPINFOHEADER; the caller appends the rest.
std::vector<unsigned char> BmpHeader(int width, int height, int bits, std::uint32_t compression,
                                     std::uint32_t pixelsAt, std::uint32_t colours = 0) {
    std::vector<unsigned char> out = {'B', 'M'};
    Put32(out, 0);  // file size: readers do not need it
    Put32(out, 0);
    Put32(out, pixelsAt);
    Put32(out, 40);
    Put32(out, static_cast<std::uint32_t>(width));
    Put32(out, static_cast<std::uint32_t>(height));
    Put16(out, 1);
    Put16(out, static_cast<std::uint32_t>(bits));
    Put32(out, compression);
    Put32(out, 0);
    Put32(out, 2835);
    Put32(out, 2835);
    Put32(out, colours);
    Put32(out, 0);
    return out;
}

// 3 x 2 pixels, each different: (x, y) -> B = 10x + y, G = 100 + y, R = 200 + x.
cv::Mat Pattern() {
    cv::Mat image(2, 3, CV_8UC3);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(10 * x + y, 100 + y, 200 + x);
    return image;
}

TEST(Bmp, WritesUncompressed24BitBottomUpWithPaddedRows) {
    std::vector<unsigned char> out;
    ASSERT_TRUE(images::EncodeBmp(Pattern(), out));
    // 3 pixels of 3 bytes: 9 bytes, padded to 12; two rows.
    ASSERT_EQ(out.size(), 14u + 40u + 24u);
    std::vector<unsigned char> expected = BmpHeader(3, 2, 24, 0, 54);
    expected[2] = 78;                        // file size
    expected[34] = 24;                       // image size
    const std::vector<unsigned char> rows = {// bottom row (y = 1) first
                                             1, 101, 200, 11, 101, 201, 21, 101, 202, 0, 0, 0,
                                             0, 100, 200, 10, 100, 201, 20, 100, 202, 0, 0, 0};
    expected.insert(expected.end(), rows.begin(), rows.end());
    EXPECT_EQ(out, expected);
}

TEST(Bmp, WritesGreyAs24Bit) {
    cv::Mat grey(1, 2, CV_8UC1);
    grey.at<unsigned char>(0, 0) = 7;
    grey.at<unsigned char>(0, 1) = 250;
    std::vector<unsigned char> out;
    ASSERT_TRUE(images::EncodeBmp(grey, out));
    ASSERT_EQ(out.size(), 54u + 8u);
    EXPECT_EQ(out[28], 24);
    EXPECT_EQ(std::vector<unsigned char>(out.begin() + 54, out.end()),
              std::vector<unsigned char>({7, 7, 7, 250, 250, 250, 0, 0}));
}

TEST(Bmp, ReadsBackWhatItWrites) {
    cv::Mat image(37, 21, CV_8UC3);  // odd width: padded rows
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
    std::vector<unsigned char> out;
    ASSERT_TRUE(images::EncodeBmp(image, out));
    cv::Mat back;
    ASSERT_TRUE(images::DecodeBmp(out.data(), out.size(), false, back));
    EXPECT_EQ(back.size(), image.size());
    EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0);
}

TEST(Bmp, Reads32BitTopDown) {
    std::vector<unsigned char> file = BmpHeader(3, -2, 32, 0, 54);
    const cv::Mat pattern = Pattern();
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            const cv::Vec3b p = pattern.at<cv::Vec3b>(y, x);
            file.insert(file.end(), {p[0], p[1], p[2], 0xFF});
        }
    cv::Mat back;
    ASSERT_TRUE(images::DecodeBmp(file.data(), file.size(), false, back));
    EXPECT_EQ(back.size(), cv::Size(3, 2));
    EXPECT_EQ(cv::norm(back, pattern, cv::NORM_INF), 0);
}

TEST(Bmp, Reads32BitBitfieldsAndEightBitPalette) {
    std::vector<unsigned char> fields = BmpHeader(1, 1, 32, 3, 66);
    Put32(fields, 0x00FF0000);
    Put32(fields, 0x0000FF00);
    Put32(fields, 0x000000FF);
    fields.insert(fields.end(), {1, 2, 3, 0});
    cv::Mat back;
    ASSERT_TRUE(images::DecodeBmp(fields.data(), fields.size(), false, back));
    EXPECT_EQ(back.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));

    // Two palette entries, a 2 x 1 image of indexes 1 and 0, row padded to 4.
    std::vector<unsigned char> palette = BmpHeader(2, 1, 8, 0, 62, 2);
    palette.insert(palette.end(), {10, 20, 30, 0, 40, 50, 60, 0, 1, 0, 0, 0});
    ASSERT_TRUE(images::DecodeBmp(palette.data(), palette.size(), false, back));
    EXPECT_EQ(back.at<cv::Vec3b>(0, 0), cv::Vec3b(40, 50, 60));
    EXPECT_EQ(back.at<cv::Vec3b>(0, 1), cv::Vec3b(10, 20, 30));
    ASSERT_TRUE(images::DecodeBmp(palette.data(), palette.size(), true, back));
    EXPECT_EQ(back.type(), CV_8UC1);
}

TEST(Bmp, RefusesCompressedTruncatedAndForeignFiles) {
    std::vector<unsigned char> rle = BmpHeader(2, 2, 8, 1, 54);
    rle.resize(200, 0);
    cv::Mat back;
    EXPECT_FALSE(images::DecodeBmp(rle.data(), rle.size(), false, back));
    std::vector<unsigned char> out;
    ASSERT_TRUE(images::EncodeBmp(Pattern(), out));
    out.pop_back();
    EXPECT_FALSE(images::DecodeBmp(out.data(), out.size(), false, back));
    const std::vector<unsigned char> text(100, 'x');
    EXPECT_FALSE(images::DecodeBmp(text.data(), text.size(), false, back));
    EXPECT_TRUE(images::DecodeImage(text, Colour::kBgr).empty());
}

TEST(Png, RoundTripsColourAndGrey) {
    cv::Mat image(50, 33, CV_8UC3);
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
    std::vector<unsigned char> png;
    ASSERT_TRUE(images::EncodeImage("png", image, png));
    ASSERT_TRUE(images::LooksLikePng(png.data(), png.size()));
    cv::Mat back = images::DecodeImage(png, Colour::kBgr);
    ASSERT_EQ(back.size(), image.size());
    EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0);

    cv::Mat grey(20, 10, CV_8UC1);
    cv::randu(grey, cv::Scalar::all(0), cv::Scalar::all(256));
    ASSERT_TRUE(images::EncodeImage("png", grey, png));
    back = images::DecodeImage(png, Colour::kGrey);
    ASSERT_EQ(back.type(), CV_8UC1);
    EXPECT_EQ(cv::norm(back, grey, cv::NORM_INF), 0);
    back = images::DecodeImage(png, Colour::kBgr);  // grey file as colour
    ASSERT_EQ(back.type(), CV_8UC3);
    EXPECT_EQ(back.at<cv::Vec3b>(3, 4), cv::Vec3b::all(grey.at<unsigned char>(3, 4)));
}

TEST(Png, ReadsSixteenBitFilesByTheirHighByte) {
    // A TIFF-free way to a 16-bit PNG: libpng's simplified writer.
    std::vector<std::uint16_t> samples = {0x1234, 0xABCD, 0x00FF};  // one RGB pixel
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 1;
    image.height = 1;
    image.format = PNG_FORMAT_LINEAR_RGB;
    png_alloc_size_t size = 0;
    ASSERT_TRUE(png_image_write_get_memory_size(image, size, 0, samples.data(), 0, nullptr));
    std::vector<unsigned char> png(size);
    ASSERT_TRUE(
        png_image_write_to_memory(&image, png.data(), &size, 0, samples.data(), 0, nullptr));
    png.resize(size);
    ASSERT_EQ(png[24], 16);  // bit depth in IHDR
    cv::Mat back = images::DecodeImage(png, Colour::kBgr);
    ASSERT_EQ(back.type(), CV_8UC3);
    EXPECT_EQ(back.at<cv::Vec3b>(0, 0), cv::Vec3b(0x00, 0xAB, 0x12));
}

TEST(Jpeg, DecodesColourAndGreyAndAppliesTheExifOrientation) {
    cv::Mat image(40, 60, CV_8UC3, cv::Scalar(20, 30, 200));
    image(cv::Rect(0, 0, 20, 20)).setTo(cv::Scalar(240, 240, 240));  // top left corner
    std::vector<unsigned char> jpeg;
    ASSERT_TRUE(images::EncodeImage("jpg", image, jpeg, 95));
    cv::Mat back = images::DecodeImage(jpeg, Colour::kBgr);
    ASSERT_EQ(back.size(), image.size());
    // Lossy, and chroma is halved at the block's edge: close on average.
    EXPECT_LT(cv::norm(back, image, cv::NORM_L1) / (image.total() * 3), 4.0);
    EXPECT_LT(
        cv::norm(back(cv::Rect(40, 25, 10, 10)), image(cv::Rect(40, 25, 10, 10)), cv::NORM_INF), 8);
    EXPECT_EQ(images::DecodeImage(jpeg, Colour::kGrey).type(), CV_8UC1);
    EXPECT_EQ(images::JpegOrientation(jpeg.data(), jpeg.size()), 1);

    // An APP1 EXIF segment right after SOI: big-endian, one entry, orientation 6
    // (the picture must be turned 90 degrees clockwise to stand upright).
    const std::vector<unsigned char> exif = {
        0xFF, 0xE1, 0,    34,   'E', 'x', 'i', 'f', 0, 0,              // marker, length, id
        'M',  'M',  0,    42,   0,   0,   0,   8,                      // TIFF header
        0,    1,    0x01, 0x12, 0,   3,   0,   0,   0, 1, 0, 6, 0, 0,  // one entry
        0,    0,    0,    0};                                          // no next directory
    std::vector<unsigned char> turned(jpeg.begin(), jpeg.begin() + 2);
    turned.insert(turned.end(), exif.begin(), exif.end());
    turned.insert(turned.end(), jpeg.begin() + 2, jpeg.end());
    EXPECT_EQ(images::JpegOrientation(turned.data(), turned.size()), 6);
    back = images::DecodeImage(turned, Colour::kBgr);
    ASSERT_EQ(back.size(), cv::Size(40, 60));
    // The light corner moved from the top left to the top right.
    EXPECT_GT(back.at<cv::Vec3b>(5, 34)[0], 200);
    EXPECT_LT(back.at<cv::Vec3b>(5, 5)[0], 60);
}

TEST(Jpeg, DecodesCmykFiles) {
    // Inverted CMYK as Adobe writes it: C = 255 - cyan etc.; here a pure red
    // (no cyan: C = 255; full magenta and yellow: M = Y = 0; no black: K = 255).
    const std::vector<unsigned char> cmyk(16 * 16 * 4, 0);
    std::vector<unsigned char> pixels = cmyk;
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = 255;
        pixels[i + 3] = 255;
    }
    tjhandle handle = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(handle, pixels.data(), 16, 16 * 4, 16, TJPF_CMYK, &jpeg, &size,
                          TJSAMP_444, 100, 0),
              0);
    const std::vector<unsigned char> bytes(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(handle);
    const cv::Mat back = images::DecodeImage(bytes, Colour::kBgr);
    ASSERT_EQ(back.size(), cv::Size(16, 16));
    const cv::Vec3b centre = back.at<cv::Vec3b>(8, 8);
    EXPECT_LT(centre[0], 8);
    EXPECT_LT(centre[1], 8);
    EXPECT_GT(centre[2], 247);
}

// A little-endian TIFF of `width` x `height` uncompressed RGB pixels, red
// then blue then black, in one strip. `widths` are the values of its
// ImageWidth entries in order (libtiff reads the first); its one directory is
// at offset 8, then the bits per sample (8, 8, 8), then the pixels.
std::vector<unsigned char> RgbTiff(std::vector<std::uint32_t> widths, std::uint32_t height) {
    const std::uint32_t entries = 8 + static_cast<std::uint32_t>(widths.size());
    const std::uint32_t bitsAt = 8 + 2 + 12 * entries + 4, pixelsAt = bitsAt + 6;
    const std::uint32_t pixelBytes = 3 * widths.front() * height;
    std::vector<unsigned char> tiff = {'I', 'I', 42, 0};
    Put32(tiff, 8);
    Put16(tiff, entries);
    auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t count,
                     std::uint32_t value) {
        Put16(tiff, tag);
        Put16(tiff, type);
        Put32(tiff, count);
        Put32(tiff, value);  // a SHORT sits in the first two bytes: little-endian
    };
    const std::uint32_t kShort = 3, kLong = 4;
    for (std::uint32_t width : widths) entry(256, kLong, 1, width);
    entry(257, kLong, 1, height);
    entry(258, kShort, 3, bitsAt);  // bits per sample
    entry(259, kShort, 1, 1);       // no compression
    entry(262, kShort, 1, 2);       // RGB
    entry(273, kLong, 1, pixelsAt);
    entry(277, kShort, 1, 3);  // samples per pixel
    entry(278, kLong, 1, height);
    entry(279, kLong, 1, pixelBytes);
    Put32(tiff, 0);  // no next directory
    tiff.insert(tiff.end(), {8, 0, 8, 0, 8, 0});
    const unsigned char colours[] = {255, 0, 0, 0, 0, 255};
    for (std::uint32_t i = 0; i < pixelBytes && tiff.size() < (1u << 20); ++i)
        tiff.push_back(i < sizeof colours ? colours[i] : 0);
    return tiff;
}

TEST(Tiff, DecodesAnUncompressedRgbFile) {
    std::vector<unsigned char> tiff = RgbTiff({2}, 1);
    ASSERT_EQ(tiff.size(), 134u);
    const cv::Mat back = images::DecodeImage(tiff, Colour::kBgr);
    ASSERT_EQ(back.size(), cv::Size(2, 1));
    EXPECT_EQ(back.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(back.at<cv::Vec3b>(0, 1), cv::Vec3b(255, 0, 0));
    EXPECT_EQ(images::DecodeImage(tiff, Colour::kGrey).type(), CV_8UC1);
    tiff.resize(100);  // cut inside the directory
    EXPECT_TRUE(images::DecodeImage(tiff, Colour::kBgr).empty());
}

TEST(Tiff, AWidthGivenTwiceCountsAsLibtiffReadsIt) {
    // The first of two widths is the one libtiff decodes.
    const cv::Mat back = images::DecodeImage(RgbTiff({2, 40000}, 1), Colour::kBgr);
    ASSERT_EQ(back.size(), cv::Size(2, 1));
    EXPECT_EQ(back.at<cv::Vec3b>(0, 1), cv::Vec3b(255, 0, 0));

    // A bomb's shape: a huge first width and a harmless second one, 160
    // megapixels to libtiff. Neither the first look at the header nor the
    // decoder lets it through.
    const std::vector<unsigned char> bomb = RgbTiff({40000, 2}, 4000);
    EXPECT_FALSE(images::WithinPixelLimit(bomb.data(), bomb.size()));
    std::vector<unsigned char> rgba;
    int width = 0, height = 0;
    EXPECT_FALSE(images::DecodeTiffRgba(bomb.data(), bomb.size(), rgba, width, height));
    EXPECT_TRUE(rgba.empty());
}

TEST(Webp, DecodesALosslessFile) {
    // Made by libwebp's own encoder, lossless, so the pixels come back exact.
    const cv::Mat image = Pattern();
    std::uint8_t* encoded = nullptr;
    const std::size_t size = WebPEncodeLosslessBGR(image.data, image.cols, image.rows,
                                                   static_cast<int>(image.step), &encoded);
    ASSERT_GT(size, 0u);
    const std::vector<unsigned char> webp(encoded, encoded + size);
    WebPFree(encoded);
    const cv::Mat back = images::DecodeImage(webp, Colour::kBgr);
    ASSERT_EQ(back.size(), image.size());
    EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0);
}

std::vector<unsigned char> Bytes(const std::string& text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

TEST(Pnm, ReadsRawAndPlainMapsOfEachKind) {
    // P6: 2 x 1, red then blue, 8 bits.
    std::vector<unsigned char> ppm = Bytes("P6\n# made by hand\n2 1\n255\n");
    ppm.insert(ppm.end(), {255, 0, 0, 0, 0, 255});
    cv::Mat back = images::DecodeImage(ppm, Colour::kBgr);
    ASSERT_EQ(back.size(), cv::Size(2, 1));
    EXPECT_EQ(back.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(back.at<cv::Vec3b>(0, 1), cv::Vec3b(255, 0, 0));
    ppm.pop_back();  // truncated
    EXPECT_TRUE(images::DecodeImage(ppm, Colour::kBgr).empty());

    // P5 with 16-bit samples (big-endian), scaled to 8 bits.
    std::vector<unsigned char> pgm = Bytes("P5 2 1 65535\n");
    pgm.insert(pgm.end(), {0xFF, 0xFF, 0x80, 0x00});
    back = images::DecodeImage(pgm, Colour::kGrey);
    ASSERT_EQ(back.type(), CV_8UC1);
    EXPECT_EQ(back.at<unsigned char>(0, 0), 255);
    EXPECT_EQ(back.at<unsigned char>(0, 1), 128);

    // P2, plain, maxval 4.
    back = images::DecodeImage(Bytes("P2\n3 1\n4\n0 2 4\n"), Colour::kBgr);
    ASSERT_EQ(back.size(), cv::Size(3, 1));
    EXPECT_EQ(back.at<cv::Vec3b>(0, 1), cv::Vec3b::all(128));
    EXPECT_EQ(back.at<cv::Vec3b>(0, 2), cv::Vec3b::all(255));

    // P4: 10 x 2 bitmap, rows of two bytes, 1 is black.
    std::vector<unsigned char> pbm = Bytes("P4\n10 2\n");
    pbm.insert(pbm.end(), {0x80, 0x40, 0x00, 0x00});
    back = images::DecodeImage(pbm, Colour::kGrey);
    ASSERT_EQ(back.size(), cv::Size(10, 2));
    EXPECT_EQ(back.at<unsigned char>(0, 0), 0);
    EXPECT_EQ(back.at<unsigned char>(0, 1), 255);
    EXPECT_EQ(back.at<unsigned char>(0, 9), 0);
    EXPECT_EQ(back.at<unsigned char>(1, 9), 255);

    // P1, plain bitmap without blanks between the digits.
    back = images::DecodeImage(Bytes("P1 3 1 010"), Colour::kGrey);
    ASSERT_EQ(back.size(), cv::Size(3, 1));
    EXPECT_EQ(back.at<unsigned char>(0, 1), 0);
    EXPECT_EQ(back.at<unsigned char>(0, 2), 255);
    EXPECT_TRUE(images::DecodeImage(Bytes("P2 3 1 4 0 2"), Colour::kGrey).empty());
}

// Each decoder asks its own library for the size and checks it against the
// one limit before it decodes: a picture of exactly the limit decodes, one
// pixel more does not. The decoders are called directly, past DecodeImage's
// first look at the header.
TEST(Images, EveryDecoderKeepsThePixelLimit) {
    const cv::Mat image = Pattern();  // 3 x 2
    std::vector<unsigned char> png, bmp, jpeg;
    ASSERT_TRUE(images::EncodeImage("png", image, png));
    ASSERT_TRUE(images::EncodeImage("bmp", image, bmp));
    ASSERT_TRUE(images::EncodeImage("jpg", image, jpeg));
    std::uint8_t* encoded = nullptr;
    const std::size_t webpSize = WebPEncodeLosslessBGR(image.data, image.cols, image.rows,
                                                       static_cast<int>(image.step), &encoded);
    const std::vector<unsigned char> webp(encoded, encoded + webpSize);
    WebPFree(encoded);
    std::vector<unsigned char> ppm = Bytes("P6 3 2 255\n");
    ppm.resize(ppm.size() + 18, 0x80);

    using Decoder = std::function<bool(const std::vector<unsigned char>&)>;
    auto jpegDecoder = [](bool accurate) {
        return [accurate](const std::vector<unsigned char>& bytes) {
            images::JpegDecoder decoder;
            cv::Mat out;
            try {
                if (accurate)
                    decoder.DecodeAccurate(bytes.data(), bytes.size(), false, out);
                else
                    decoder.Decode(bytes.data(), bytes.size(), out);
            } catch (const std::exception&) {
                return false;
            }
            return !out.empty();
        };
    };
    auto into = [](bool (*decode)(const unsigned char*, std::size_t, bool, cv::Mat&)) {
        return [decode](const std::vector<unsigned char>& bytes) {
            cv::Mat out;
            return decode(bytes.data(), bytes.size(), false, out) && !out.empty();
        };
    };
    const Decoder tiff = [](const std::vector<unsigned char>& bytes) {
        std::vector<unsigned char> rgba;
        int width = 0, height = 0;
        return images::DecodeTiffRgba(bytes.data(), bytes.size(), rgba, width, height);
    };
    const Decoder any = [](const std::vector<unsigned char>& bytes) {
        return !images::DecodeImage(bytes, Colour::kBgr).empty();
    };
    const struct {
        const char* name;
        Decoder decode;
        std::vector<unsigned char> bytes;
        std::uint64_t pixels;
    } cases[] = {
        {"JPEG, streamed", jpegDecoder(false), jpeg, 6},
        {"JPEG, read once", jpegDecoder(true), jpeg, 6},
        {"PNG", into(images::DecodePng), png, 6},
        {"BMP", into(images::DecodeBmp), bmp, 6},
        {"Netpbm", into(images::DecodePnm), ppm, 6},
        {"TIFF", tiff, RgbTiff({3}, 2), 6},
        {"WebP", any, webp, 6},
    };
    const std::uint64_t saved = images::MaxImagePixels();
    for (const auto& c : cases) {
        images::SetMaxImagePixels(c.pixels);
        EXPECT_TRUE(c.decode(c.bytes)) << c.name;
        images::SetMaxImagePixels(c.pixels - 1);
        EXPECT_FALSE(c.decode(c.bytes)) << c.name;
    }
    images::SetMaxImagePixels(saved);
}

TEST(Images, EncodesByExtensionAndRefusesOthers) {
    std::vector<unsigned char> out;
    EXPECT_TRUE(images::EncodeImage("jpeg", Pattern(), out));
    EXPECT_TRUE(images::LooksLikeJpeg(out.data(), out.size()));
    EXPECT_TRUE(images::EncodeImage("bmp", Pattern(), out));
    EXPECT_EQ(out[0], 'B');
    EXPECT_FALSE(images::EncodeImage("gif", Pattern(), out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(images::EncodeImage("png", cv::Mat(), out));
    EXPECT_TRUE(images::ReadImage("/nonexistent/picture.png", Colour::kBgr).empty());
}

}  // namespace
