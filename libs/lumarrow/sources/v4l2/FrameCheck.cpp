/*
 * Judges whether one camera frame can be a picture. JPEG is decoded to grey at an eighth of its
 * size, and YUYV or NV12 is sampled on a grid. Either way the brightness values feed a Spread, and
 * Judge turns its range and deviation, together with whether the chroma was flat, into a verdict.
 * LookAtFrame picks the path by fourcc and gives any other format the default look, kBroken with
 * mean -1.
 */
#include "sources/v4l2/FrameCheck.h"

#include <linux/videodev2.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace lumarrow {
namespace {

// Below this spread of brightness (of 255) a frame is nearly uniform: a
// sensor's noise alone spreads a real picture further.
constexpr double kBlankDeviation = 2.0;

// Running statistics over brightness values. Finish must run after the last Add before mean or
// deviation are read; with no values it leaves mean at -1.
struct Spread {
    double mean = -1, deviation = 0;
    int low = 255, high = 0;
    std::size_t count = 0;
    double sum = 0, squares = 0;
    void Add(int value) {
        low = std::min(low, value);
        high = std::max(high, value);
        sum += value;
        squares += double(value) * value;
        ++count;
    }
    void Finish() {
        if (count == 0) return;
        mean = sum / count;
        // Variance is the mean of the squares minus the squared mean, clamped at 0 against
        // rounding. Values 10 and 14 give 148 - 144 = 4, so the deviation is 2.
        deviation = std::sqrt(std::max(0.0, squares / count - mean * mean));
    }
};

// The checks run in this order. No samples is kBroken, and one exact luma value is kFlat only when
// the chroma is flat too. Otherwise a deviation under 2 is kBlank, so uniform luma with varying
// chroma ends as kBlank.
FrameLook Judge(const Spread& luma, bool chromaFlat) {
    FrameLook look;
    look.mean = luma.mean;
    if (luma.count == 0)
        look.verdict = FrameVerdict::kBroken;
    else if (luma.low == luma.high && chromaFlat)
        look.verdict = FrameVerdict::kFlat;
    else if (luma.deviation < kBlankDeviation)
        look.verdict = FrameVerdict::kBlank;
    else
        look.verdict = FrameVerdict::kPicture;
    return look;
}

FrameLook LookAtJpeg(const unsigned char* data, std::size_t size, std::uint32_t width,
                     std::uint32_t height) {
    FrameLook look;
    tjhandle handle = tjInitDecompress();
    if (handle == nullptr) return look;
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle, data, static_cast<unsigned long>(size), &w, &h, &subsampling,
                            &colorspace) != 0) {
        tjDestroy(handle);
        return look;
    }
    if (std::uint32_t(w) != width || std::uint32_t(h) != height) {
        tjDestroy(handle);
        look.verdict = FrameVerdict::kWrongSize;
        return look;
    }
    // Eighth sizes are rounded up, so 1920x1080 gives 240x135. Asking TurboJPEG for that size
    // makes it decode at one-eighth scale, one byte per grey pixel.
    const int sw = (w + 7) / 8, sh = (h + 7) / 8;
    std::vector<unsigned char> grey(std::size_t(sw) * sh);
    // A warning (data cut short, a bad Huffman code) fails the decode too.
    const bool whole = tjDecompress2(handle, data, static_cast<unsigned long>(size), grey.data(),
                                     sw, 0, sh, TJPF_GRAY, TJFLAG_FASTDCT) == 0;
    tjDestroy(handle);
    if (!whole) return look;
    Spread luma;
    for (unsigned char value : grey) luma.Add(value);
    luma.Finish();
    // The grey decode carries no chroma, so the chroma counts as flat: one grey value everywhere
    // is kFlat.
    return Judge(luma, true);
}

// Every 16th pixel's luma, and the chroma of the same places.
FrameLook LookAtYuv(const unsigned char* data, std::size_t size, bool yuyv, std::uint32_t width,
                    std::uint32_t height, std::uint32_t bytesPerLine) {
    // The stride is the driver's bytesPerLine but at least the packed line (two bytes a pixel for
    // YUYV, one for NV12 luma), so 0 means packed.
    const std::size_t line = std::max<std::size_t>(bytesPerLine, yuyv ? width * 2 : width);
    const std::size_t lumaBytes = line * height;
    // NV12 needs its half-size chroma plane after the luma, so packed 640x480 needs 460800 bytes.
    // A shorter buffer gets the default kBroken look.
    if (size < (yuyv ? lumaBytes : lumaBytes * 3 / 2)) return {};
    Spread luma;
    int chromaLow = 255, chromaHigh = 0;
    for (std::uint32_t y = 0; y < height; y += 4) {
        const unsigned char* row = data + y * line;
        // Each NV12 chroma row serves two luma rows, hence y / 2; YUYV keeps its chroma in the
        // same row.
        const unsigned char* chromaRow = yuyv ? row : data + lumaBytes + (y / 2) * line;
        for (std::uint32_t x = 0; x + 1 < width; x += 4) {
            luma.Add(yuyv ? row[2 * x] : row[x]);
            // One chroma byte is taken per sample. In YUYV it is the byte after the sampled luma;
            // in NV12 it is the even byte of the interleaved pair.
            const int chroma = yuyv ? row[2 * x + 1] : chromaRow[x & ~1u];
            chromaLow = std::min(chromaLow, chroma);
            chromaHigh = std::max(chromaHigh, chroma);
        }
    }
    luma.Finish();
    return Judge(luma, chromaLow == chromaHigh);
}

}  // namespace

FrameLook LookAtFrame(const unsigned char* data, std::size_t size, std::uint32_t fourcc,
                      std::uint32_t width, std::uint32_t height, std::uint32_t bytesPerLine) {
    switch (fourcc) {
        case V4L2_PIX_FMT_MJPEG:
        case V4L2_PIX_FMT_JPEG:
            return LookAtJpeg(data, size, width, height);
        case V4L2_PIX_FMT_YUYV:
        case V4L2_PIX_FMT_NV12:
            return LookAtYuv(data, size, fourcc == V4L2_PIX_FMT_YUYV, width, height, bytesPerLine);
        default:
            return {};
    }
}

bool CanBePicture(FrameVerdict verdict, bool warmingUp) {
    // kFlat, kBroken and kWrongSize never pass; kBlank passes only once warming up is over.
    return verdict == FrameVerdict::kPicture || (verdict == FrameVerdict::kBlank && !warmingUp);
}

const char* FrameVerdictText(FrameVerdict verdict) {
    switch (verdict) {
        case FrameVerdict::kPicture:
            return "a picture";
        case FrameVerdict::kBlank:
            return "nearly uniform";
        case FrameVerdict::kFlat:
            return "one value all over (black or green)";
        case FrameVerdict::kBroken:
            return "a JPEG that does not decode whole";
        case FrameVerdict::kWrongSize:
            return "another size than the mode's";
    }
    return "?";
}

}  // namespace lumarrow
