#include "sources/V4l2Modes.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cstdio>

namespace lumarrow {
namespace {

int Preference(std::uint32_t fourcc) {
    switch (fourcc) {
        case V4L2_PIX_FMT_MJPEG:
        case V4L2_PIX_FMT_JPEG:
            return 0;
        case V4L2_PIX_FMT_YUYV:
            return 1;
        case V4L2_PIX_FMT_NV12:
            return 2;
        default:
            return 99;
    }
}

bool Within(const Mode& mode, Size limit) {
    return mode.width <= limit.width && mode.height <= limit.height;
}

// Picks the mode for which `better(candidate, best)` holds against all others.
template <typename Accept, typename Better>
bool Pick(const std::vector<Mode>& modes, Accept accept, Better better, Mode& out) {
    const Mode* best = nullptr;
    for (const Mode& mode : modes)
        if (Supported(mode.fourcc) && accept(mode) && (!best || better(mode, *best))) best = &mode;
    if (best) out = *best;
    return best != nullptr;
}

}  // namespace

double Mode::MaxFps() const {
    double fps = 0;
    for (const Fraction& interval : intervals) fps = std::max(fps, interval.Fps());
    return fps;
}

bool Supported(std::uint32_t fourcc) { return Preference(fourcc) < 99; }

std::string FourccText(std::uint32_t fourcc) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
        text += c >= ' ' && c < 127 ? c : '?';
    }
    return text;
}

bool ChoosePreview(const std::vector<Mode>& modes, Size limit, double minimumFps, Mode& out) {
    // Format first, then size, then speed.
    auto larger = [](const Mode& a, const Mode& b) {
        if (Preference(a.fourcc) != Preference(b.fourcc))
            return Preference(a.fourcc) < Preference(b.fourcc);
        if (a.Area() != b.Area()) return a.Area() > b.Area();
        return a.MaxFps() > b.MaxFps();
    };
    if (Pick(
            modes, [&](const Mode& m) { return Within(m, limit) && m.MaxFps() >= minimumFps; },
            larger, out))
        return true;
    auto faster = [](const Mode& a, const Mode& b) {
        if (a.MaxFps() != b.MaxFps()) return a.MaxFps() > b.MaxFps();
        if (Preference(a.fourcc) != Preference(b.fourcc))
            return Preference(a.fourcc) < Preference(b.fourcc);
        return a.Area() > b.Area();
    };
    if (Pick(
            modes, [&](const Mode& m) { return Within(m, limit); }, faster, out))
        return true;
    auto smaller = [](const Mode& a, const Mode& b) {
        if (a.Area() != b.Area()) return a.Area() < b.Area();
        return Preference(a.fourcc) < Preference(b.fourcc);
    };
    return Pick(
        modes, [](const Mode&) { return true; }, smaller, out);
}

bool ChooseStill(const std::vector<Mode>& modes, Size wanted, Mode& out) {
    auto largest = [](const Mode& a, const Mode& b) {
        if (a.Area() != b.Area()) return a.Area() > b.Area();
        return Preference(a.fourcc) < Preference(b.fourcc);
    };
    auto any = [](const Mode&) { return true; };
    if (wanted.width == 0 || wanted.height == 0) return Pick(modes, any, largest, out);
    auto preferred = [](const Mode& a, const Mode& b) {
        return Preference(a.fourcc) < Preference(b.fourcc);
    };
    if (Pick(
            modes,
            [&](const Mode& m) { return m.width == wanted.width && m.height == wanted.height; },
            preferred, out))
        return true;
    auto smallest = [](const Mode& a, const Mode& b) {
        if (a.Area() != b.Area()) return a.Area() < b.Area();
        return Preference(a.fourcc) < Preference(b.fourcc);
    };
    if (Pick(
            modes,
            [&](const Mode& m) { return m.width >= wanted.width && m.height >= wanted.height; },
            smallest, out))
        return true;
    return Pick(modes, any, largest, out);
}

Fraction ChooseInterval(const Mode& mode, double fps) {
    Fraction best;
    for (const Fraction& interval : mode.intervals) {
        if (interval.numerator == 0) continue;
        const double f = interval.Fps(), b = best.Fps();
        const bool bestFits = best.numerator != 0 && b <= fps + 1e-6;
        const bool fits = f <= fps + 1e-6;
        if (best.numerator == 0 || (fits && (!bestFits || f > b)) || (!fits && !bestFits && f < b))
            best = interval;
    }
    return best;
}

bool ParseSize(const std::string& text, Size& out) {
    unsigned width = 0, height = 0;
    char rest = 0;
    if (std::sscanf(text.c_str(), "%ux%u%c", &width, &height, &rest) != 2 || width == 0 ||
        height == 0)
        return false;
    out = {width, height};
    return true;
}

}  // namespace lumarrow
