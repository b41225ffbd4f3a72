#include "Image.h"

#include <webp/decode.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "Bmp.h"
#include "Jpeg.h"
#include "Png.h"
#include "Pnm.h"
#include "Tiff.h"
#include "torvane/common/ImageHeader.h"

namespace images {
namespace {

// Turns a decoded picture upright as its EXIF orientation says.
cv::Mat Orient(const cv::Mat& image, int orientation) {
    cv::Mat out;
    switch (orientation) {
        case 2:
            cv::flip(image, out, 1);
            break;
        case 3:
            cv::rotate(image, out, cv::ROTATE_180);
            break;
        case 4:
            cv::flip(image, out, 0);
            break;
        case 5:
            cv::transpose(image, out);
            break;
        case 6:
            cv::rotate(image, out, cv::ROTATE_90_CLOCKWISE);
            break;
        case 7:
            cv::rotate(image, out, cv::ROTATE_90_COUNTERCLOCKWISE);
            cv::flip(out, out, 0);
            break;
        case 8:
            cv::rotate(image, out, cv::ROTATE_90_COUNTERCLOCKWISE);
            break;
        default:
            return image;
    }
    return out;
}

cv::Mat ToColour(const cv::Mat& rgba, Colour colour, int code) {
    cv::Mat out;
    cv::cvtColor(rgba, out, code);
    if (colour == Colour::kGrey) cv::cvtColor(out, out, cv::COLOR_BGR2GRAY);
    return out;
}

bool LooksLikeWebp(const unsigned char* data, std::size_t size) {
    return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
}

cv::Mat DecodeWebp(const unsigned char* data, std::size_t size, Colour colour) {
    int width = 0, height = 0;
    if (!WebPGetInfo(data, size, &width, &height) || width <= 0 || height <= 0 ||
        !PixelsWithinLimit(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)))
        return {};
    cv::Mat bgr(height, width, CV_8UC3);
    if (WebPDecodeBGRInto(data, size, bgr.data, bgr.step * height, static_cast<int>(bgr.step)) ==
        nullptr)
        return {};
    if (colour == Colour::kBgr) return bgr;
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

cv::Mat DecodeTiff(const unsigned char* data, std::size_t size, Colour colour) {
    std::vector<unsigned char> rgba;
    int width = 0, height = 0;
    if (!DecodeTiffRgba(data, size, rgba, width, height)) return {};
    return ToColour(cv::Mat(height, width, CV_8UC4, rgba.data()), colour, cv::COLOR_RGBA2BGR);
}

std::atomic<std::uint64_t> g_maxPixels{common::kDefaultMaxImagePixels};

}  // namespace

void SetMaxImagePixels(std::uint64_t pixels) { g_maxPixels = pixels; }

std::uint64_t MaxImagePixels() { return g_maxPixels; }

bool PixelsWithinLimit(std::uint64_t width, std::uint64_t height) {
    // Sides above 2^32 never come from these formats; the product stays exact.
    if (width == 0 || height == 0 || width > UINT32_MAX || height > UINT32_MAX) return false;
    return width * height <= MaxImagePixels();
}

bool WithinPixelLimit(const unsigned char* data, std::size_t size) {
    common::FileHeader header = common::ProbeBytes(data, size);
    // Netpbm files are not probed; their decoder checks the size it reads.
    if (!header.IsImage()) return LooksLikePnm(data, size);
    return header.Pixels() > 0 && header.Pixels() <= MaxImagePixels();
}

cv::Mat DecodeImage(const unsigned char* data, std::size_t size, Colour colour) {
    if (data == nullptr || size == 0 || !WithinPixelLimit(data, size)) return {};
    const bool grey = colour == Colour::kGrey;
    cv::Mat out;
    try {
        if (LooksLikeJpeg(data, size)) {
            JpegDecoder decoder;
            decoder.DecodeAccurate(data, size, grey, out);
            return Orient(out, JpegOrientation(data, size));
        }
        if (LooksLikePng(data, size)) return DecodePng(data, size, grey, out) ? out : cv::Mat();
        if (LooksLikeBmp(data, size)) return DecodeBmp(data, size, grey, out) ? out : cv::Mat();
        if (LooksLikeWebp(data, size)) return DecodeWebp(data, size, colour);
        if (LooksLikeTiff(data, size)) return DecodeTiff(data, size, colour);
        if (LooksLikePnm(data, size)) return DecodePnm(data, size, grey, out) ? out : cv::Mat();
    } catch (const std::exception&) {
    }
    return {};
}

cv::Mat DecodeImage(const std::vector<unsigned char>& bytes, Colour colour) {
    return DecodeImage(bytes.data(), bytes.size(), colour);
}

cv::Mat ReadImage(const std::string& path, Colour colour) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return {};
    std::vector<unsigned char> bytes;
    unsigned char chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return failed ? cv::Mat() : DecodeImage(bytes, colour);
}

bool EncodeImage(const std::string& extension, const cv::Mat& image,
                 std::vector<unsigned char>& out, int jpegQuality) {
    out.clear();
    if (extension == "png") return EncodePng(image, out);
    if (extension == "bmp") return EncodeBmp(image, out);
    if (extension == "jpg" || extension == "jpeg") {
        try {
            JpegEncoder encoder;
            encoder.Encode(image, jpegQuality);
            out.assign(encoder.data(), encoder.data() + encoder.size());
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    return false;
}

}  // namespace images
