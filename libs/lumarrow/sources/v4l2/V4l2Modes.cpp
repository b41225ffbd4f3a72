/*
 * Ranks camera modes by pixel format and size to pick a preview mode and a still mode, trims modes
 * to an estimated USB bus budget, and picks a frame interval near a wanted rate. Every chooser
 * goes through Pick, a linear scan that keeps a mode only when a comparator ranks it strictly
 * above the best so far, so ties go to the earlier mode in the list. Preference is the shared
 * ranking: JPEG formats first, then YUYV, then NV12. Any other fourcc gets 99 and is dropped by
 * Supported inside Pick. The functions keep no state; callers pass the mode list, which may
 * already be trimmed by WithinBandwidth.
 */
#include "sources/v4l2/V4l2Modes.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cstdio>

namespace lumarrow {
namespace {

// Lower is better. Both JPEG fourccs share rank 0, which ChooseStill and BusLoad also read as
// "compressed"; 99 is the value Supported tests against.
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

// Below this rate a still mode is used only when no other mode qualifies.
constexpr double kStillMinimumFps = 5;

bool Within(const Mode& mode, Size limit) {
    return mode.width <= limit.width && mode.height <= limit.height;
}

// The same width to height ratio, within 1 %.
bool SameShape(const Mode& mode, Size shape) {
    // Cross-multiplies instead of dividing. Example: 1280x720 against 1920x1080 gives a = b =
    // 1382400, inside the 1 % band.
    const double a = double(mode.width) * shape.height, b = double(shape.width) * mode.height;
    return a > b * 0.99 && a < b * 1.01;
}

// Picks the mode for which `better(candidate, best)` holds against all others.
template <typename Accept, typename Better>
bool Pick(const std::vector<Mode>& modes, Accept accept, Better better, Mode& out) {
    const Mode* best = nullptr;
    // Unsupported fourccs never enter; on a tie the earlier mode stays, because better must be
    // strictly true.
    for (const Mode& mode : modes)
        if (Supported(mode.fourcc) && accept(mode) && (!best || better(mode, *best))) best = &mode;
    // out is left untouched when nothing qualifies.
    if (best) out = *best;
    return best != nullptr;
}

}  // namespace

// Zero when the mode lists no intervals; an interval with numerator 0 counts as 0 fps through
// Fraction::Fps.
double Mode::MaxFps() const {
    double fps = 0;
    for (const Fraction& interval : intervals) fps = std::max(fps, interval.Fps());
    return fps;
}

bool Supported(std::uint32_t fourcc) { return Preference(fourcc) < 99; }

// Reads the least significant byte first and puts '?' for each unprintable byte, so the text
// always has four characters.
std::string FourccText(std::uint32_t fourcc) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
        text += c >= ' ' && c < 127 ? c : '?';
    }
    return text;
}

// Three tiers, each tried only when the one before finds nothing: modes within limit at minimumFps
// or more, ranked by format, area, then speed; then any mode within limit, speed first; then the
// smallest supported mode of all.
bool ChoosePreview(const std::vector<Mode>& modes, Size limit, double minimumFps, Mode& out,
                   Size aspect) {
    // Format first, then size, then speed.
    auto larger = [](const Mode& a, const Mode& b) {
        if (Preference(a.fourcc) != Preference(b.fourcc))
            return Preference(a.fourcc) < Preference(b.fourcc);
        if (a.Area() != b.Area()) return a.Area() > b.Area();
        return a.MaxFps() > b.MaxFps();
    };
    auto fits = [&](const Mode& m) { return Within(m, limit) && m.MaxFps() >= minimumFps; };
    if (Pick(modes, fits, larger, out)) {
        // No aspect was given, or the best mode already has its shape: keep it.
        if (aspect.width == 0 || aspect.height == 0 || SameShape(out, aspect)) return true;
        Mode shaped;
        // Example: best 1920x1080 (2073600 px) with a 4:3 still. A 4:3 mode of the same format
        // rank with at least 1036800 px, such as 1280x960 (1228800), replaces it.
        const std::uint64_t enough = out.Area() / 2;
        if (Pick(
                modes,
                [&](const Mode& m) {
                    return fits(m) && SameShape(m, aspect) && m.Area() >= enough &&
                           Preference(m.fourcc) == Preference(out.fourcc);
                },
                larger, shaped))
            out = shaped;
        // When no mode of that shape qualifies, the first pick stands; true either way.
        return true;
    }
    auto faster = [](const Mode& a, const Mode& b) {
        if (a.MaxFps() != b.MaxFps()) return a.MaxFps() > b.MaxFps();
        if (Preference(a.fourcc) != Preference(b.fourcc))
            return Preference(a.fourcc) < Preference(b.fourcc);
        return a.Area() > b.Area();
    };
    // No mode within limit reaches minimumFps: take the fastest mode within limit.
    if (Pick(
            modes, [&](const Mode& m) { return Within(m, limit); }, faster, out))
        return true;
    auto smaller = [](const Mode& a, const Mode& b) {
        if (a.Area() != b.Area()) return a.Area() < b.Area();
        return Preference(a.fourcc) < Preference(b.fourcc);
    };
    // False only when no mode in the list is supported.
    return Pick(
        modes, [](const Mode&) { return true; }, smaller, out);
}

bool ChooseStill(const std::vector<Mode>& modes, Size wanted, Mode& out) {
    auto largest = [](const Mode& a, const Mode& b) {
        if (a.Area() != b.Area()) return a.Area() > b.Area();
        return Preference(a.fourcc) < Preference(b.fourcc);
    };
    auto any = [](const Mode&) { return true; };
    // With no wanted size, only modes with an unknown rate or at least kStillMinimumFps compete,
    // by weighed; if none does, the largest mode wins.
    if (wanted.width == 0 || wanted.height == 0) {
        // A mode that is too slow makes a still wait and blur: the largest
        // fast enough one, compressed on near-equal sizes.
        auto weighed = [](const Mode& a, const Mode& b) {
            const bool ca = Preference(a.fourcc) == 0, cb = Preference(b.fourcc) == 0;
            if (ca != cb) {
                const Mode& compressed = ca ? a : b;
                const Mode& other = ca ? b : a;
                // Compressed wins unless the other has at least 25 % more pixels. Example:
                // 1600x1200 MJPEG (1920000) against 1920x1080 YUYV (2073600): 8294400 < 9600000,
                // so MJPEG wins.
                const bool otherMuchLarger = other.Area() * 4 >= compressed.Area() * 5;
                return ca ? !otherMuchLarger : otherMuchLarger;
            }
            if (a.Area() != b.Area()) return a.Area() > b.Area();
            return Preference(a.fourcc) < Preference(b.fourcc);
        };
        // A mode that lists no intervals has an unknown rate and is let in.
        auto fastEnough = [](const Mode& m) {
            return m.intervals.empty() || m.MaxFps() >= kStillMinimumFps;
        };
        if (Pick(modes, fastEnough, weighed, out)) return true;
        return Pick(modes, any, largest, out);
    }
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
    // No exact size: the smallest mode at least as wide and as tall as wanted.
    if (Pick(
            modes,
            [&](const Mode& m) { return m.width >= wanted.width && m.height >= wanted.height; },
            smallest, out))
        return true;
    // wanted exceeds every mode: the largest.
    return Pick(modes, any, largest, out);
}

// Bytes per pixel times pixels times rate; a rate of zero or less counts as 30. The compressed
// check comes last, so it overrides the others. Example: YUYV 640x480 at 30 fps gives 640*480*2*30
// = 18432000.
double BusLoad(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height, double fps) {
    double perPixel = 2;  // YUYV
    if (fourcc == V4L2_PIX_FMT_NV12) perPixel = 1.5;
    if (Preference(fourcc) == 0) perPixel = 0.4;
    return double(width) * height * perPixel * (fps > 0 ? fps : 30);
}

std::vector<Mode> WithinBandwidth(const std::vector<Mode>& modes, double ceiling) {
    if (ceiling <= 0) return modes;
    std::vector<Mode> kept;
    for (const Mode& mode : modes) {
        Mode trimmed = mode;
        trimmed.intervals.clear();
        for (const Fraction& interval : mode.intervals)
            if (BusLoad(mode.fourcc, mode.width, mode.height, interval.Fps()) < ceiling)
                trimmed.intervals.push_back(interval);
        // A mode with no listed intervals is judged at BusLoad's 30 fps default and is kept with
        // its empty list.
        const bool unknownRate =
            mode.intervals.empty() && BusLoad(mode.fourcc, mode.width, mode.height, 0) < ceiling;
        if (!trimmed.intervals.empty() || unknownRate) kept.push_back(trimmed);
    }
    return kept;
}

// Looks for the fastest interval at or under fps (1e-6 allows for rounding); while none fits, it
// keeps the slowest above fps. Intervals with numerator 0 are skipped; if none is left, the result
// is all zero. Example: 30, 15, 60 fps with fps 20: 30 is taken first, 15 fits and replaces it,
// and 60 neither fits nor beats a fitting best, so 15 wins.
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

}  // namespace lumarrow
