// The smaller frames of a page that shows its preview small.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <string>
#include <vector>

#include "server/PreviewScaler.h"

namespace {

// Standard Base64 with '=' padding. Each 3-byte group is packed into 24 bits and read out as four
// 6-bit digits. When one byte is left, two digits and "==" follow; when two bytes are left, three
// digits and one '=' follow.
std::string Base64(const unsigned char* data, std::size_t size) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < size; i += 3) {
        unsigned v = data[i] << 16;
        if (i + 1 < size) v |= data[i + 1] << 8;
        if (i + 2 < size) v |= data[i + 2];
        text += digits[v >> 18];
        text += digits[(v >> 12) & 63];
        text += i + 1 < size ? digits[(v >> 6) & 63] : '=';
        text += i + 2 < size ? digits[v & 63] : '=';
    }
    return text;
}

// Shifts 6 bits per digit into an accumulator and emits a byte each time 8 or more bits are
// pending. The cast keeps only the byte just completed. Four digits give 24 bits, so three bytes.
// Two digits give 12 bits, so one byte, with 4 bits left unused. Decoding stops at the first '='.
std::vector<unsigned char> Unbase64(const std::string& text) {
    std::vector<unsigned char> bytes;
    unsigned bits = 0;
    int pending = 0;
    for (char c : text) {
        if (c == '=') break;
        const std::string digits =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        bits = (bits << 6) | static_cast<unsigned>(digits.find(c));
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            bytes.push_back(static_cast<unsigned char>(bits >> pending));
        }
    }
    return bytes;
}

// A camera frame: a gradient, JPEG with the given chroma subsampling.
std::string CameraFrame(int width, int height, int subsampling) {
    // Packed RGB, 3 bytes per pixel. i/7 climbs slowly and wraps every 1792 bytes, which gives a
    // gradient and not a flat image.
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i / 7);
    // With jpeg null and size 0, tjCompress2 allocates the output buffer, which is why tjFree
    // follows. Pitch 0 means rows are width*3 bytes. The quality is 85, with no flags.
    tjhandle encoder = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(encoder, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size,
                          subsampling, 85, 0),
              0);
    // Frames are handled as Base64 text, as Scale takes them.
    std::string text = Base64(jpeg, size);
    tjFree(jpeg);
    tjDestroy(encoder);
    return text;
}

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size& other) const {
        return width == other.width && height == other.height;
    }
};

// Only the header is read, which is enough for the dimensions. Subsampling and colorspace are
// required outputs and are ignored.
Size JpegSize(const std::string& base64) {
    std::vector<unsigned char> bytes = Unbase64(base64);
    tjhandle decoder = tjInitDecompress();
    Size size;
    int subsampling = 0, colorspace = 0;
    EXPECT_EQ(tjDecompressHeader3(decoder, bytes.data(), bytes.size(), &size.width, &size.height,
                                  &subsampling, &colorspace),
              0);
    tjDestroy(decoder);
    return size;
}

}  // namespace

// Only the exact, case-sensitive previewWidth key in the query counts, and its value must be a
// whole decimal no larger than 16384. Anything else yields 0: an empty value, a sign, a unit, an
// overflow, a key in the path or after '#'.
TEST(PreviewScalerTest, OnlyAWholeWidthInTheQueryAsks) {
    struct Case {
        const char* resource;
        int width;
    } cases[] = {
        {"/", 0},
        {"/?previewWidth=640", 640},
        {"/?notices=1&previewWidth=1280", 1280},
        {"/?previewWidth=640&notices=1", 640},
        {"/?previewWidth=16384", 16384},
        {"/?previewWidth=16385", 0},
        {"/?previewWidth=99999999999", 0},
        {"/?previewWidth=", 0},
        {"/?previewWidth=-640", 0},
        {"/?previewWidth=640px", 0},
        {"/?previewwidth=640", 0},
        {"/previewWidth=640", 0},
        {"/?a=1#previewWidth=640", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(server::AskedPreviewWidth(c.resource), c.width) << c.resource;
}

// The cases fit choosing the smallest eighth scale whose width reaches the asked width. For 640 on
// 1920: 2/8 gives 480, which is too small, and 3/8 gives 720, so the result is 720x405 (1080*3/8).
// The result is never below 1/8 and never above full size. A portrait 1080x1920 asked 400 also
// takes 3/8, giving 405x720.
TEST(PreviewScalerTest, TheNearestDecodeScaleAtOrAboveTheAskedWidth) {
    struct Case {
        int width, height, asked;
        Size scaled;
    } cases[] = {
        {1920, 1080, 640, {720, 405}},     // 3/8
        {1920, 1080, 960, {960, 540}},     // 1/2, exactly
        {1920, 1080, 961, {1200, 675}},    // 5/8
        {1920, 1080, 100, {240, 135}},     // 1/8 at most
        {1920, 1080, 1920, {1920, 1080}},  // never larger than the frame
        {1920, 1080, 5000, {1920, 1080}},
        {1080, 1920, 400, {405, 720}},  // a portrait page keeps its proportions
    };
    for (const Case& c : cases) {
        const server::PreviewSize size = server::ScaledPreviewSize(c.width, c.height, c.asked);
        EXPECT_EQ((Size{size.width, size.height}), c.scaled)
            << c.width << "x" << c.height << " for " << c.asked;
    }
}

// Every subsampling, gray included, comes out at the scaled size, and the output is shorter than
// the input text. For gray asked 300, 1/8 gives 240 and so 2/8 is taken, which gives 480x270.
TEST(PreviewScalerTest, FramesComeOutAtTheScaledSize) {
    struct Case {
        int subsampling;
        int asked;
        Size scaled;
    } cases[] = {
        {TJSAMP_420, 640, {720, 405}},
        {TJSAMP_422, 640, {720, 405}},
        {TJSAMP_444, 960, {960, 540}},
        {TJSAMP_GRAY, 300, {480, 270}},
    };
    // One scaler handles all four subsamplings in turn, so each Scale call must work after a call
    // on a different kind of frame.
    server::PreviewScaler scaler;
    for (const Case& c : cases) {
        const std::string frame = CameraFrame(1920, 1080, c.subsampling);
        std::string out;
        ASSERT_TRUE(scaler.Scale(frame.data(), frame.size(), c.asked, out)) << c.subsampling;
        EXPECT_EQ(JpegSize(out), c.scaled) << c.subsampling;
        EXPECT_LT(out.size(), frame.size());
    }
}

// Scale returns false in two cases: when the frame is already no wider than asked (640 wide, asked
// 640 or 1280), and when the text is not Base64 of a JPEG, empty input included.
TEST(PreviewScalerTest, FramesNotWiderThanAskedOrNoJpegStayAsTheyAre) {
    const std::string frame = CameraFrame(640, 360, TJSAMP_420);
    const std::string notJpeg = Base64(reinterpret_cast<const unsigned char*>("not a jpeg"), 10);
    struct Case {
        std::string text;
        int asked;
    } cases[] = {
        {frame, 640}, {frame, 1280}, {notJpeg, 100}, {"not Base64 at all!", 100}, {"", 100},
    };
    server::PreviewScaler scaler;
    for (const Case& c : cases) {
        // The sentinel shows that a false return writes nothing to out.
        std::string out = "untouched";
        EXPECT_FALSE(scaler.Scale(c.text.data(), c.text.size(), c.asked, out)) << c.text;
        EXPECT_EQ(out, "untouched");
    }
}
