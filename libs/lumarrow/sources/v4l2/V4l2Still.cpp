// The V4L2 source's stills: the switch to the full-size mode and back, the
// wait for the picture to settle, and why a still fell back to a smaller size.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>

#include "LogTopics.h"
#include "Settings.h"
#include "sources/v4l2/UsbBus.h"
#include "sources/v4l2/V4l2Source.h"
#include "sources/v4l2/V4l2Timing.h"
#include "torvane/common/Printf.h"

namespace lumarrow {

std::string V4l2Source::lastStillFallback() const {
    std::lock_guard<std::mutex> lock(stillNoteMutex_);
    return lastStillFallback_;
}

void V4l2Source::Current(Frame& frame) { Still(frame); }

// Waits for frames until the picture settles (the mean brightness of three
// plausible frames in a row steady) or `warmup` has passed since the first
// frame, and takes that one. Frames that cannot be a picture count as
// settling and are never taken. The first frame after a mode switch may take
// still_first_frame seconds; each later one four (or four intervals).
void V4l2Source::GrabOne(Frame& frame, Clock::duration warmup, Fraction interval,
                         bool afterSwitch) {
    const Clock::time_point start = calls_.Now();
    const Clock::duration frameLimit =
        std::max<Clock::duration>(kStillFrameLimit, Intervals(interval, 4));
    const Clock::duration firstLimit =
        afterSwitch
            ? std::max<Clock::duration>(
                  frameLimit, std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(settings_.stillFirstFrameSeconds)))
            : frameLimit;
    bool first = true;
    Clock::time_point settleEnd, end = start + firstLimit;
    double before = -1, last = -1;
    int waited = 0, rejected = 0, seen = 0;
    FrameVerdict lastVerdict = FrameVerdict::kPicture;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - calls_.Now()).count();
        const V4l2Device::Wait wait =
            left > 0
                ? device_.WaitForFrame(
                      static_cast<int>(std::min<long long>(left, Milliseconds(frameLimit) + 1)), -1)
                : V4l2Device::Wait::kTimeout;
        if (wait == V4l2Device::Wait::kGone)
            throw DeviceError(device_.path() + ": the device reports an error", ENODEV);
        if (wait == V4l2Device::Wait::kTimeout && calls_.Now() < end) continue;
        if (wait == V4l2Device::Wait::kTimeout || calls_.Now() >= end) {
            char why[160];
            if (first)
                std::snprintf(why, sizeof why, ": no frame for the still in %.1f s",
                              Milliseconds(calls_.Now() - start) / 1000);
            else
                std::snprintf(why, sizeof why,
                              ": no picture for the still in %.1f s; %d frame(s) were %s",
                              Milliseconds(calls_.Now() - start) / 1000, waited,
                              FrameVerdictText(lastVerdict));
            common::Log(kV4l2Log) << "libLumarrow: " << device_.path() << why;
            throw DeviceError(device_.path() + why, ETIMEDOUT);
        }
        FilledBuffer buffer;
        const unsigned long flaggedBefore = device_.errorBuffers();
        const bool have = device_.DequeueNewest(buffer);
        CountErrorBuffers(flaggedBefore);
        if (!have) continue;
        const Clock::time_point now = calls_.Now();
        if (first) {  // warm-up counts from the first frame of the new mode
            first = false;
            settleEnd = now + warmup;
            end = settleEnd + frameLimit;
        }
        // The cheap checks (and the encoding of YUV) first; then the whole
        // picture, as it would go out.
        const PixelFormat& format = device_.format();
        const bool taken = Take(buffer, format, frame);
        device_.Requeue(buffer.index);
        if (!taken) {
            if (++rejected >= kStillAttempts)
                throw DeviceError(device_.path() + ": no good frame for the still", EBADMSG);
            continue;
        }
        const FrameLook look = LookAtFrame(frame.jpeg.data(), frame.jpeg.size(), V4L2_PIX_FMT_MJPEG,
                                           format.width, format.height, 0);
        ++seen;
        if (!CanBePicture(look.verdict, afterSwitch && seen <= kWarmupFrames)) {
            lastVerdict = look.verdict;
            ++waited;
            ++blank_;
            continue;
        }
        const bool settled = warmup <= Clock::duration::zero() ||
                             (before >= 0 && std::abs(look.mean - last) < kSettledBrightness &&
                              std::abs(last - before) < kSettledBrightness);
        const bool ranOut = !settled && now >= settleEnd;
        if (!settled && !ranOut) {
            before = last;
            last = look.mean;
            ++waited;
            continue;
        }
        if (ranOut)
            common::Log(kV4l2Log) << common::Printf(
                "libLumarrow: %s: the picture had not settled after %.1f s "
                "(still_warmup); the still is taken as it is",
                device_.path().c_str(), Milliseconds(warmup) / 1000);
        lastStillWarmupFrames_ = waited;
        return;
    }
}

void V4l2Source::NoteStillFallback(const PixelFormat& format, const std::string& why) {
    std::string note;
    if (!why.empty()) {
        char size[64];
        std::snprintf(size, sizeof size, "%ux%u %s", format.width, format.height,
                      FourccText(format.fourcc).c_str());
        note = std::string("the still fell back to ") + size + ": " + why;
        common::Log(kV4l2Log) << "libLumarrow: " << device_.path() << ": " << note;
    }
    std::lock_guard<std::mutex> lock(stillNoteMutex_);
    lastStillFallback_ = note;
}

void V4l2Source::RestoreAfterStill() {
    if (!previewing_ || trouble_ != Trouble::kNone) {
        device_.Close();  // the preview's own trouble handling reopens it
        return;
    }
    try {
        StreamPreview();
    } catch (const DeviceError& e) {
        EnterTrouble(TroubleOf(e),
                     std::string("the preview did not come back after a still: ") + e.what());
    }
}

void V4l2Source::Still(Frame& frame) {
    if (trouble_ == Trouble::kGone)
        throw DeviceError("no still: the camera is disconnected", ENODEV);
    if (trouble_ == Trouble::kBusy)
        throw DeviceError("no still: the camera is in use by another program", EBUSY);
    const Clock::time_point start = calls_.Now();
    if (settings_.stillFromPreview && device_.Streaming()) {
        try {
            GrabOne(frame, Clock::duration::zero(), previewInterval_, false);
        } catch (const DeviceError& e) {
            if (e.Gone()) EnterTrouble(Trouble::kGone, e.what());
            throw;
        }
        lastStillMs_ = Milliseconds(calls_.Now() - start);
        return;
    }
    PixelFormat format;
    std::string fellBackBecause;
    try {
        OpenNode();
        // The full size first, each time: what the bus could not carry for
        // the preview may fit now. A mode that does not start makes way for
        // the next.
        double ceiling = 0;
        const Size limit{settings_.previewWidth, settings_.previewHeight};
        const Size wanted{settings_.stillWidth, settings_.stillHeight};
        const Started started = StartBest(
            [&](const std::vector<Mode>& usable, Mode& mode) {
                return settings_.stillFromPreview
                           ? ChoosePreview(usable, limit, settings_.previewMinimumFps, mode)
                           : ChooseStill(usable, wanted, mode);
            },
            std::min(settings_.buffers, 3u), ceiling);
        format = started.format;
        fellBackBecause = started.fellBackBecause;
        const auto warmup = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(settings_.stillWarmupSeconds));
        GrabOne(frame, warmup, previewInterval_, true);
    } catch (const DeviceError& e) {
        // The preview comes back whatever failed.
        if (e.Gone() && previewing_)
            EnterTrouble(Trouble::kGone, e.what());
        else
            RestoreAfterStill();
        throw;
    }
    NoteStillFallback(format, fellBackBecause);
    RestoreAfterStill();
    lastStillMs_ = Milliseconds(calls_.Now() - start);
    common::Log(kV4l2Log) << common::Printf(
        "libLumarrow: still %ux%u %s in %.0f ms (%d frame(s) to settle)", format.width,
        format.height, FourccText(format.fourcc).c_str(), lastStillMs_.load(),
        lastStillWarmupFrames_.load());
}

std::string V4l2Source::ProbeStill() {
    if (device_.Streaming()) return {};  // streaming here: the next still says
    try {
        OpenNode();
        double ceiling = 0;
        const Size wanted{settings_.stillWidth, settings_.stillHeight};
        const Started started =
            StartBest([&](const std::vector<Mode>& usable,
                          Mode& mode) { return ChooseStill(usable, wanted, mode); },
                      2, ceiling);
        device_.Close();
        if (started.fellBackBecause.empty()) return {};
        char size[64];
        std::snprintf(size, sizeof size, "%ux%u %s", started.format.width, started.format.height,
                      FourccText(started.format.fourcc).c_str());
        return std::string("a still would fall back to ") + size + ": " + started.fellBackBecause;
    } catch (const DeviceError& e) {
        device_.Close();
        if (e.Busy()) return {};  // in use (by the service, say): not to be told from here
        return std::string("no still now: ") + e.what();
    }
}

}  // namespace lumarrow
