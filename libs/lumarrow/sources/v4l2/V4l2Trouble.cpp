// The V4L2 source in trouble: what each failure means, the back-off and
// the reopen, the frame watchdog, the bandwidth step down and up, the
// placeholder that says why there is no picture, and the reports of damaged
// and rejected frames.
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

// What a mode that failed to start asked of the bus: the lower of what was
// asked for and what the driver set, so that each retry asks for less.
double V4l2Source::FailedLoad(const Mode& mode, Fraction set) const {
    const Fraction asked = ChooseInterval(mode, settings_.previewMaximumFps);
    return std::min(BusLoad(mode.fourcc, mode.width, mode.height, asked.Fps()),
                    BusLoad(mode.fourcc, mode.width, mode.height, set.Fps()));
}

V4l2Source::Trouble V4l2Source::trouble() const {
    if (trouble_ == Trouble::kNone && stallEpisode_) return Trouble::kNoSignal;
    return trouble_;
}

void V4l2Source::ReportNoBandwidth(const Mode& mode, const DeviceError& e) {
    common::Log(kV4l2Log) << "libLumarrow: " << device_.path() << ": not enough USB bandwidth for "
                          << ModeText(mode, previewInterval_) << " (" << e.what()
                          << "); trying a smaller, slower or compressed mode";
}

std::vector<Mode> V4l2Source::WithoutRefused() const {
    std::vector<Mode> kept;
    for (const Mode& mode : modes_)
        if (std::none_of(refused_.begin(), refused_.end(),
                         [&](const Mode& r) { return SameMode(r, mode); }))
            kept.push_back(mode);
    return kept;
}

// A refusal is tried once more (a camera may refuse a probe once); the second
// leaves the mode out. Never a disconnect while the node answers.
void V4l2Source::NoteRefused(const Mode& mode, const DeviceError& e, int& refusals,
                             Mode& lastRefused) {
    device_.QueryCapabilities();  // throws when the camera is gone after all
    if (refusals == 0 || !SameMode(mode, lastRefused)) {
        lastRefused = mode;
        refusals = 1;
        return;
    }
    refusals = 0;
    refused_.push_back(mode);
    refusedText_ = "the camera refused " + ModeText(mode, settings_.previewMaximumFps);
    common::Log(kV4l2Log) << "libLumarrow: " << device_.path() << ": " << refusedText_ << " ("
                          << e.what() << "); trying the next mode";
}

V4l2Source::Trouble V4l2Source::TroubleOf(const DeviceError& e) const {
    if (e.Busy()) return Trouble::kBusy;
    if (e.NoBandwidth()) return Trouble::kNoBandwidth;
    if (e.Refused()) return Trouble::kRefused;
    if (e.Gone()) return Trouble::kGone;
    return trouble_ == Trouble::kNone ? Trouble::kGone : trouble_;
}

void V4l2Source::EnterTrouble(Trouble trouble, const std::string& why) {
    const Clock::time_point now = calls_.Now();
    if (trouble != trouble_) {
        switch (trouble) {
            case Trouble::kGone:
                common::Log(kV4l2Log) << "libLumarrow: camera disconnected: " << why;
                break;
            case Trouble::kBusy:
                common::Log(kV4l2Log)
                    << "libLumarrow: " << camera_.node
                    << ": the camera is in use by another program (" << why << "); trying again";
                break;
            case Trouble::kNoBandwidth:
                common::Log(kV4l2Log)
                    << "libLumarrow: " << camera_.node
                    << ": not enough USB bandwidth for any mode (" << why
                    << "); try another USB port or unplug another camera on this hub";
                break;
            case Trouble::kRefused:
                common::Log(kV4l2Log) << "libLumarrow: " << camera_.node << ": no mode starts ("
                                      << why << "); trying again";
                break;
            case Trouble::kNoSignal:
            case Trouble::kNone:
                break;  // the watchdog has said it
        }
        backoff_ = kFirstBackoff;
        nextPlaceholder_ = now;  // the page learns at once
    }
    const bool streamed = device_.Streaming();
    device_.Close();
    if (streamed) NoteBusReleased(bus_);
    if (trouble == Trouble::kGone) WatchForReplug();
    previewFormat_ = {};
    trouble_ = trouble;
    nextReopen_ = now + backoff_;
}

// Waits until `until`, an Interrupt, or (while the camera is away) udev's
// word that a node came.
void V4l2Source::WaitForWake(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - calls_.Now());
    const int timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, kWaitMs));
    pollfd fds[2] = {{wake_, POLLIN, 0}, {replugWatch_ ? replugWatch_->fd() : -1, POLLIN, 0}};
    const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    if (calls_.Poll(fds, count, timeout) <= 0) return;
    if (fds[0].revents) {
        std::uint64_t drained = 0;
        (void)!::read(wake_, &drained, sizeof drained);
    }
    if (count == 2 && fds[1].revents) replugWatch_->Dispatch();
}

// udev says when a node has come and has its permissions: the reopen is
// tried then, whatever the back-off had reached.
void V4l2Source::WatchForReplug() {
    replugEvent_ = false;
    if (replugWatch_) return;
    // The system's udev describes the system's /sys only, not a tree a test
    // put in its place: there the short back-off has to do.
    if (&calls_ == &SystemDeviceCalls() && roots_.sysfs != SystemRoots().sysfs) return;
    replugWatch_ = std::make_unique<HotplugListener>(calls_);
    if (!replugWatch_->Listening()) {
        replugWatch_.reset();
        return;
    }
    replugWatch_->Subscribe("video4linux", [this](const DeviceEvent& e) {
        if (e.action == "add" || e.action == "change" || e.action == "lost") replugEvent_ = true;
    });
}

Clock::duration V4l2Source::LongestBackoff(Trouble trouble) const {
    if (trouble == Trouble::kBusy) return kLongestBusyBackoff;
    if (trouble == Trouble::kGone && !replugWatch_) return kLongestGoneBackoff;
    return kLongestBackoff;
}

bool V4l2Source::NextInTrouble(Frame& frame) {
    Clock::time_point now = calls_.Now();
    if (replugEvent_) {
        replugEvent_ = false;
        nextReopen_ = now;
    }
    if (now >= nextReopen_) {
        const Trouble was = trouble_;
        const Clock::duration backoff = backoff_;
        try {
            if (was == Trouble::kNoBandwidth) bandwidthCeiling_ = 0;  // the bus may be free now
            if (was == Trouble::kRefused || was == Trouble::kGone) refused_.clear();
            StreamPreview();
            trouble_ = Trouble::kNone;
            replugWatch_.reset();
            if (was == Trouble::kGone) {
                ++reconnects_;
                bandwidthCeiling_ = 0;
                common::Log(kV4l2Log) << "libLumarrow: camera back on " << device_.path();
            } else if (was == Trouble::kNoSignal) {
                // Quiet: the stall said itself once, and its end says "frames again".
            } else {
                common::Log(kV4l2Log) << "libLumarrow: " << device_.path() << ": streaming again";
            }
            return false;
        } catch (const DeviceError& e) {
            const Trouble now = TroubleOf(e);
            if (now != was) {
                EnterTrouble(now, e.what());
            } else {
                device_.Close();
                backoff_ = std::min<Clock::duration>(backoff * 2, LongestBackoff(was));
                // Back, but udev has not given the node its group yet: soon
                // again, without doubling the wait, for the first tries.
                accessRetries_ = accessDenied_ ? accessRetries_ + 1 : 0;
                const bool soon = accessDenied_ && accessRetries_ <= kAccessRetries;
                nextReopen_ = calls_.Now() + (soon ? Clock::duration(kAccessRetry) : backoff_);
            }
        }
        now = calls_.Now();
    }
    if (now >= nextPlaceholder_) {
        DrawPlaceholder(trouble_, frame);
        nextPlaceholder_ = now + kPlaceholderPeriod;
        ++placeholdersShown_;
        return true;
    }
    WaitForWake(std::min(nextReopen_, nextPlaceholder_));
    return false;
}

Clock::duration V4l2Source::StallLimit() const {
    const auto configured = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(settings_.stallSeconds));
    return std::max(configured, Intervals(previewInterval_, 3));
}

// No good frame for the watchdog's time: the stream is restarted in place
// first, and when that brings nothing either, the camera is reopened with
// back-off while the placeholder says "no signal".
void V4l2Source::CheckWatchdog() {
    const Clock::time_point now = calls_.Now();
    if (now - lastFrameAt_ < StallLimit()) return;
    ++stalls_;
    if (stallEpisode_) {  // restarted or reopened, and still nothing
        const Clock::duration backoff = backoff_;
        EnterTrouble(Trouble::kNoSignal, "no frame");
        backoff_ = std::min<Clock::duration>(backoff * 2, kLongestBackoff);
        nextReopen_ = now + backoff_;
        return;
    }
    stallEpisode_ = true;
    stallSince_ = lastFrameAt_;
    common::Log(kV4l2Log) << common::Printf(
        "libLumarrow: %s: no frame for %.1f s; restarting the stream", device_.path().c_str(),
        Milliseconds(now - lastFrameAt_) / 1000);
    lastFrameAt_ = now;
    backoff_ = kFirstBackoff;
    nextPlaceholder_ = now;  // "no signal" from now on, through the restart and reopens
    try {
        device_.RestartStreaming();
        skipLeft_ = settings_.skipFrames;
        warmupLeft_ = kWarmupFrames;
    } catch (const DeviceError& e) {
        EnterTrouble(e.Gone() ? Trouble::kGone : Trouble::kNoSignal, e.what());
    }
}

void V4l2Source::CountErrorBuffers(unsigned long flaggedBefore) {
    const unsigned long fresh = device_.errorBuffers() - flaggedBefore;
    if (fresh == 0) return;
    errorRun_ += fresh;
    const unsigned long count = (errorBuffers_ += fresh);
    const Clock::time_point now = calls_.Now();
    if (count > fresh && now < nextErrorReport_) return;
    nextErrorReport_ = now + kReportPeriod;
    common::Log(kV4l2Log) << common::Printf(
        "libLumarrow: %s: %lu frame(s) flagged as damaged by the driver so far; "
        "skipped",
        device_.path().c_str(), count);
}

// A good frame after damaged ones: the run's length, once.
void V4l2Source::ReportErrorRunEnd() {
    if (errorRun_ == 0) return;
    common::Log(kV4l2Log) << common::Printf(
        "libLumarrow: %s: a run of %lu damaged frame(s) ended; %lu flagged so far",
        device_.path().c_str(), errorRun_, errorBuffers_.load());
    errorRun_ = 0;
}

bool V4l2Source::BusMayHaveRoom() {
    if (busWatch_) busWatch_->Dispatch();
    const unsigned long releases = BusReleases(bus_);
    const bool room = busEvent_ || releases != busReleasesSeen_ || calls_.Now() >= nextStepUp_;
    busEvent_ = false;
    busReleasesSeen_ = releases;
    return room;
}

// The preferred mode is started in place of the stepped-down one; when the
// bus still cannot carry it, the stepped-down mode comes straight back, so
// the page sees no placeholder either way.
void V4l2Source::MaybeStepUp() {
    const Clock::time_point now = calls_.Now();
    if (bandwidthCeiling_ <= 0 || now < nextBusLook_) return;
    nextBusLook_ = now + kBusLookPeriod;
    if (!BusMayHaveRoom()) return;
    nextStepUp_ = now + kStepUpPeriod;
    const Mode current = previewMode_;
    const PixelFormat currentFormat = previewFormat_;
    const double ceiling = bandwidthCeiling_;
    bandwidthCeiling_ = 0;
    steppingUp_ = true;
    try {
        StreamPreview();
        steppingUp_ = false;
    } catch (const DeviceError& e) {
        steppingUp_ = false;
        if (!e.NoBandwidth() && !e.Refused()) throw;
        bandwidthCeiling_ = ceiling;
        previewFormat_ = StartMode(current, settings_.buffers);
        previewMode_ = current;
        skipLeft_ = settings_.skipFrames;
        warmupLeft_ = kWarmupFrames;
        lastFrameAt_ = calls_.Now();
        return;
    }
    if (previewFormat_.width != currentFormat.width ||
        previewFormat_.height != currentFormat.height)
        common::Log(kV4l2Log) << common::Printf(
            "libLumarrow: %s: the USB bus has room again; preview at %ux%u", device_.path().c_str(),
            previewFormat_.width, previewFormat_.height);
}

void V4l2Source::ReportReject(MjpegVerdict verdict) {
    const unsigned long count = ++rejected_;
    const Clock::time_point now = calls_.Now();
    if (count > 1 && verdict == lastReject_ && now < nextRejectReport_) return;
    lastReject_ = verdict;
    nextRejectReport_ = now + kReportPeriod;
    const char* hint = "";
    if (settings_.mjpeg == MjpegCheck::kStrict)
        hint = " (mjpeg=padded in devices.ini accepts padded frames, mjpeg=tolerant cut ones too)";
    else if (settings_.mjpeg == MjpegCheck::kPadded)
        hint = " (mjpeg=tolerant in devices.ini shows cut frames too)";
    common::Log(kV4l2Log) << common::Printf(
        "libLumarrow: %s: %lu MJPEG frame(s) rejected so far, the last: %s%s",
        device_.path().c_str(), count, VerdictText(verdict), hint);
}

void V4l2Source::DrawPlaceholder(Trouble trouble, Frame& frame) {
    std::vector<unsigned char>& picture = placeholders_[trouble];
    if (trouble == Trouble::kRefused) picture.clear();  // names the mode
    if (picture.empty()) {
        const char* title = "Camera disconnected";
        const char* line = "Waiting for it to come back ...";
        const std::string refused = refusedText_ + "; trying again ...";
        switch (trouble) {
            case Trouble::kNoSignal:
                title = "No signal";
                line = "The camera sends no pictures; restarting it ...";
                break;
            case Trouble::kBusy:
                title = "Camera in use";
                line = "In use by another program; waiting ...";
                break;
            case Trouble::kNoBandwidth:
                title = "Not enough USB bandwidth";
                line = "Try another USB port, or unplug a camera on this hub";
                break;
            case Trouble::kRefused:
                title = "Camera refused its modes";
                line = refused.c_str();
                break;
            case Trouble::kGone:
            case Trouble::kNone:
                break;
        }
        const int width = 1280, height = 720;
        cv::Mat image(height, width, CV_8UC3, cv::Scalar(48, 48, 48));
        int baseline = 0;
        const cv::Size titleSize =
            cv::getTextSize(title, cv::FONT_HERSHEY_SIMPLEX, 2.2, 4, &baseline);
        const cv::Size lineSize =
            cv::getTextSize(line, cv::FONT_HERSHEY_SIMPLEX, 1.1, 2, &baseline);
        cv::putText(image, title, cv::Point((width - titleSize.width) / 2, 340),
                    cv::FONT_HERSHEY_SIMPLEX, 2.2, cv::Scalar(235, 235, 235), 4, cv::LINE_AA);
        cv::putText(image, line, cv::Point((width - lineSize.width) / 2, 420),
                    cv::FONT_HERSHEY_SIMPLEX, 1.1, cv::Scalar(200, 200, 200), 2, cv::LINE_AA);
        encoder_.Encode(image, Settings::kDefaultQuality);
        picture.assign(encoder_.data(), encoder_.data() + encoder_.size());
    }
    frame.kind = Frame::Kind::kJpeg;
    frame.jpeg = picture;
}

}  // namespace lumarrow
