// The times and limits of the V4L2 source, and the small helpers its files
// (streaming, stills, trouble) share.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "sources/v4l2/V4l2Modes.h"
#include "system/DeviceCalls.h"

namespace lumarrow {
using Clock = DeviceCalls::Clock;

inline constexpr int kWaitMs = 200;        // longest a Next waits, so the stream stays responsive
inline constexpr int kStillAttempts = 10;  // rejected frames a still tolerates
// A still's wait for each frame after the first: at least this, or four
// frame intervals of a slow full-size mode.
inline constexpr auto kStillFrameLimit = std::chrono::seconds(4);
inline constexpr auto kFirstBackoff = std::chrono::milliseconds(250);
inline constexpr auto kLongestBackoff = std::chrono::seconds(4);
// A camera away without udev to say when it is back: look at least this often.
inline constexpr auto kLongestGoneBackoff = std::chrono::milliseconds(500);
// The node is back but udev has not given it its group yet (about 100 ms).
inline constexpr auto kAccessRetry = std::chrono::milliseconds(250);
inline constexpr int kAccessRetries = 8;  // then the back-off: no rule may ever give access
// Stepped down for bandwidth: the bus is looked at once a second, and the
// preferred mode tried again at least this often (another program stopping
// its camera sends no event).
inline constexpr auto kBusLookPeriod = std::chrono::seconds(1);
inline constexpr auto kStepUpPeriod = std::chrono::seconds(15);
// Frames after each start whose whole picture is checked: cameras send
// black or all-zero frames for the first five or so.
inline constexpr int kWarmupFrames = 15;
// Another program may let go at any moment: look again at least every second.
inline constexpr auto kLongestBusyBackoff = std::chrono::seconds(1);
inline constexpr auto kPlaceholderPeriod = std::chrono::seconds(1);
inline constexpr auto kReportPeriod = std::chrono::seconds(5);
// The picture has settled when the mean brightness moved less than this
// (of 255) between three frames in a row.
inline constexpr double kSettledBrightness = 2.0;

inline double Milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

inline Clock::duration Intervals(Fraction interval, int count) {
    if (interval.numerator == 0 || interval.denominator == 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(count * double(interval.numerator) / interval.denominator));
}

inline std::string ModeText(const Mode& mode, Fraction interval) {
    char text[96];
    std::snprintf(text, sizeof text, "%s %ux%u at %.0f fps", FourccText(mode.fourcc).c_str(),
                  mode.width, mode.height, interval.Fps());
    return text;
}

// The mode at the rate it would be asked for.
inline std::string ModeText(const Mode& mode, double maximumFps) {
    return ModeText(mode, ChooseInterval(mode, maximumFps));
}

inline bool SameMode(const Mode& a, const Mode& b) {
    return a.fourcc == b.fourcc && a.width == b.width && a.height == b.height;
}

}  // namespace lumarrow
