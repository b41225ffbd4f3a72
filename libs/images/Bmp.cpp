#include "Bmp.h"

#include <cstdint>
#include <opencv2/imgproc.hpp>

#include "PixelLimit.h"

namespace images {
namespace {

constexpr std::size_t kFileHeader = 14;
constexpr std::size_t kInfoHeader = 40;
constexpr std::uint32_t kRgb = 0, kBitfields = 3;

std::uint32_t Read16(const unsigned char* p) { return p[0] | (std::uint32_t(p[1]) << 8); }
std::uint32_t Read32(const unsigned char* p) { return Read16(p) | (Read16(p + 2) << 16); }

void Put16(unsigned char* p, std::uint32_t value) {
    p[0] = value & 0xFF;
    p[1] = (value >> 8) & 0xFF;
}
void Put32(unsigned char* p, std::uint32_t value) {
    Put16(p, value & 0xFFFF);
    Put16(p + 2, value >> 16);
}

}  // namespace

bool LooksLikeBmp(const unsigned char* data, std::size_t size) {
    return size >= kFileHeader + 12 && data[0] == 'B' && data[1] == 'M';
}

bool DecodeBmp(const unsigned char* data, std::size_t size, bool grey, cv::Mat& out) {
    if (!LooksLikeBmp(data, size)) return false;
    const std::uint32_t pixelsAt = Read32(data + 10);
    const std::uint32_t headerSize = Read32(data + 14);
    if (headerSize < kInfoHeader || kFileHeader + headerSize > size) return false;
    const unsigned char* info = data + kFileHeader;
    const std::int32_t width = static_cast<std::int32_t>(Read32(info + 4));
    const std::int32_t rawHeight = static_cast<std::int32_t>(Read32(info + 8));
    const std::uint32_t planes = Read16(info + 12), bits = Read16(info + 14);
    const std::uint32_t compression = Read32(info + 16);
    if (planes != 1 || width <= 0 || width > (1 << 16) || rawHeight == 0 ||
        rawHeight < -(1 << 16) || rawHeight > (1 << 16))
        return false;
    const bool topDown = rawHeight < 0;
    const int height = topDown ? -rawHeight : rawHeight;
    if (!PixelsWithinLimit(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)))
        return false;
    if (compression == kBitfields) {
        // Only the layout that BI_RGB would have: blue, green, red bytes.
        // The masks follow the 40-byte header, or are its next fields (V4, V5).
        const std::size_t masksAt = kFileHeader + kInfoHeader;
        if (bits != 32 || masksAt + 12 > size || Read32(data + masksAt) != 0x00FF0000 ||
            Read32(data + masksAt + 4) != 0x0000FF00 || Read32(data + masksAt + 8) != 0x000000FF)
            return false;
    } else if (compression != kRgb) {
        return false;
    }
    std::vector<cv::Vec3b> palette;
    if (bits == 1 || bits == 4 || bits == 8) {
        std::uint32_t colours = Read32(info + 32);
        if (colours == 0 || colours > (1u << bits)) colours = 1u << bits;
        const std::size_t paletteAt = kFileHeader + headerSize;
        if (paletteAt + std::size_t(colours) * 4 > size) return false;
        palette.resize(1u << bits, cv::Vec3b(0, 0, 0));
        for (std::uint32_t i = 0; i < colours; ++i) {
            const unsigned char* entry = data + paletteAt + std::size_t(i) * 4;
            palette[i] = cv::Vec3b(entry[0], entry[1], entry[2]);
        }
    } else if (bits != 24 && bits != 32) {
        return false;
    }
    const std::size_t stride = (std::size_t(width) * bits + 31) / 32 * 4;
    if (pixelsAt > size || stride * height > size - pixelsAt) return false;
    cv::Mat bgr(height, width, CV_8UC3);
    for (int row = 0; row < height; ++row) {
        const unsigned char* in = data + pixelsAt + stride * (topDown ? row : height - 1 - row);
        cv::Vec3b* pixel = bgr.ptr<cv::Vec3b>(row);
        if (bits >= 24) {
            const int step = bits / 8;
            for (int x = 0; x < width; ++x, in += step) pixel[x] = cv::Vec3b(in[0], in[1], in[2]);
        } else {
            const int perByte = 8 / bits, mask = (1 << bits) - 1;
            for (int x = 0; x < width; ++x) {
                const int shift = 8 - bits * (x % perByte + 1);
                pixel[x] = palette[(in[x / perByte] >> shift) & mask];
            }
        }
    }
    if (grey)
        cv::cvtColor(bgr, out, cv::COLOR_BGR2GRAY);
    else
        out = bgr;
    return true;
}

bool EncodeBmp(const cv::Mat& image, std::vector<unsigned char>& out) {
    out.clear();
    if (image.empty() || image.depth() != CV_8U || (image.channels() != 3 && image.channels() != 1))
        return false;
    const std::size_t stride = (std::size_t(image.cols) * 3 + 3) / 4 * 4;
    const std::size_t pixelBytes = stride * image.rows;
    const std::size_t total = kFileHeader + kInfoHeader + pixelBytes;
    if (total > 0xFFFFFFFFu) return false;
    out.assign(total, 0);
    unsigned char* header = out.data();
    header[0] = 'B';
    header[1] = 'M';
    Put32(header + 2, static_cast<std::uint32_t>(total));
    Put32(header + 10, kFileHeader + kInfoHeader);
    unsigned char* info = header + kFileHeader;
    Put32(info, kInfoHeader);
    Put32(info + 4, static_cast<std::uint32_t>(image.cols));
    Put32(info + 8, static_cast<std::uint32_t>(image.rows));  // positive: bottom-up
    Put16(info + 12, 1);
    Put16(info + 14, 24);
    Put32(info + 16, kRgb);
    Put32(info + 20, static_cast<std::uint32_t>(pixelBytes));
    Put32(info + 24, 2835);  // 72 dpi
    Put32(info + 28, 2835);
    const bool grey = image.channels() == 1;
    for (int row = 0; row < image.rows; ++row) {
        unsigned char* line =
            out.data() + kFileHeader + kInfoHeader + stride * (image.rows - 1 - row);
        const unsigned char* in = image.ptr(row);
        for (int x = 0; x < image.cols; ++x, line += 3) {
            if (grey) {
                line[0] = line[1] = line[2] = in[x];
            } else {
                line[0] = in[3 * x];
                line[1] = in[3 * x + 1];
                line[2] = in[3 * x + 2];
            }
        }
    }
    return true;
}

}  // namespace images
