// What a V4L2 camera can deliver (pixel format, size, frame rates) and the
// choice of the preview and still modes among them. Plain data and pure
// functions, apart from the device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FrameSize.h"

namespace lumarrow {

struct Fraction {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;
    double Fps() const { return numerator ? double(denominator) / numerator : 0.0; }
};

// One pixel format at one size, with the frame intervals it offers.
struct Mode {
    std::uint32_t fourcc = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<Fraction> intervals;  // discrete, or the ends of a stepwise range
    double MaxFps() const;
    std::uint64_t Area() const { return std::uint64_t(width) * height; }
};

// The formats this library can show: MJPEG as it comes, YUYV and NV12
// encoded. Others are left out of the choice.
bool Supported(std::uint32_t fourcc);
std::string FourccText(std::uint32_t fourcc);

// The preview: MJPEG preferred, then YUYV, then NV12; the largest size within
// `limit` that runs at `minimumFps` or more. Without such a size the fastest
// within the limit, then the smallest of all. False when nothing fits.
// With an `aspect` (the still's size), a mode of the same shape wins when it
// has at least half the pixels of the one chosen otherwise, so that preview
// and still show the same field of view.
bool ChoosePreview(const std::vector<Mode>& modes, Size limit, double minimumFps, Mode& out,
                   Size aspect = {});

// Stills: the largest size that runs at 5 fps or more (a slower one only
// when there is nothing else), compressed unless an uncompressed one has a
// quarter more pixels; with a wanted size, that size, else the smallest that
// covers it, else the largest.
bool ChooseStill(const std::vector<Mode>& modes, Size wanted, Mode& out);

// Bytes a second a mode needs on the USB bus at `fps`, as estimated here:
// uncompressed frames whole, MJPEG about a fifth of YUYV's.
double BusLoad(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height, double fps);
// The modes, each with only the frame rates under `ceiling` bytes a second;
// modes left without any are dropped. All of them when `ceiling` <= 0.
std::vector<Mode> WithinBandwidth(const std::vector<Mode>& modes, double ceiling);

// The frame interval to ask for: the fastest up to `fps`, else the slowest
// faster than that.
Fraction ChooseInterval(const Mode& mode, double fps);

}  // namespace lumarrow
