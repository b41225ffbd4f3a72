#include "sources/V4l2Source.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <opencv2/imgproc.hpp>

#include "Settings.h"

namespace lumarrow {
namespace {

constexpr int kWaitMs = 200;  // longest a Next waits, so the stream stays responsive
constexpr int kStillFrameTimeoutMs = 3000;
constexpr int kStillAttempts = 10;  // rejected frames a still tolerates after its warm-up
constexpr auto kFirstBackoff = std::chrono::milliseconds(250);
constexpr auto kLongestBackoff = std::chrono::seconds(4);
constexpr auto kPlaceholderPeriod = std::chrono::seconds(1);
constexpr auto kRejectReportPeriod = std::chrono::seconds(5);

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace

V4l2Source::V4l2Source(const CameraConfig& camera, const RealCameraSettings& settings,
                       DeviceCalls& calls, SystemRoots roots)
    : camera_(camera),
      settings_(settings),
      calls_(calls),
      roots_(std::move(roots)),
      device_(calls),
      backoff_(kFirstBackoff) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) throw DeviceError("eventfd", errno);
}

V4l2Source::~V4l2Source() {
    device_.Close();
    ::close(wake_);
}

V4l2Source::Counters V4l2Source::counters() const {
    Counters c;
    c.delivered = delivered_.load();
    c.rejected = rejected_.load();
    c.errorBuffers = errorBuffers_.load();
    c.skipped = skipped_.load();
    c.placeholders = placeholders_.load();
    c.reconnects = reconnects_.load();
    c.lastStillMs = lastStillMs_.load();
    return c;
}

void V4l2Source::Interrupt() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

void V4l2Source::OpenNode() {
    if (device_.IsOpen()) return;
    FoundCamera found;
    if (!FindCameraByIdentity(roots_, calls_, camera_.identity, found))
        throw DeviceError(camera_.node + ": the camera is not there", ENODEV);
    device_.Open(found.node);
    modes_ = device_.Modes();
    if (modes_.empty()) {
        device_.Close();
        throw DeviceError(found.node + ": no MJPEG, YUYV or NV12 mode", ENOTSUP);
    }
}

void V4l2Source::StreamPreview() {
    OpenNode();
    Mode mode;
    ChoosePreview(modes_, {settings_.previewWidth, settings_.previewHeight},
                  settings_.previewMinimumFps, mode);
    device_.StopStreaming();
    const PixelFormat format = device_.SetFormat(mode.fourcc, mode.width, mode.height);
    mode.width = format.width;
    mode.height = format.height;
    device_.SetInterval(ChooseInterval(mode, settings_.previewMaximumFps));
    device_.StartStreaming(settings_.buffers);
    previewFormat_ = format;
    skipLeft_ = settings_.skipFrames;
}

void V4l2Source::Start() {
    std::uint64_t drained = 0;
    (void)!::read(wake_, &drained, sizeof drained);
    previewing_ = true;
    away_ = false;
    try {
        StreamPreview();
    } catch (const DeviceError& e) {
        Lost(e.what());
    }
}

void V4l2Source::Stop() {
    previewing_ = false;
    away_ = false;
    device_.Close();
    previewFormat_ = {};
}

void V4l2Source::Lost(const std::string& why) {
    if (!away_) std::fprintf(stderr, "libLumarrow: camera disconnected: %s\n", why.c_str());
    device_.Close();
    previewFormat_ = {};
    away_ = true;
    backoff_ = kFirstBackoff;
    const Clock::time_point now = Clock::now();
    nextReopen_ = now + backoff_;
    nextPlaceholder_ = now;  // the page learns at once
}

void V4l2Source::WaitForWake(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    const int timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, kWaitMs));
    pollfd fd{wake_, POLLIN, 0};
    if (::poll(&fd, 1, timeout) > 0) {
        std::uint64_t drained = 0;
        (void)!::read(wake_, &drained, sizeof drained);
    }
}

bool V4l2Source::NextWhileAway(Frame& frame) {
    Clock::time_point now = Clock::now();
    if (now >= nextReopen_) {
        try {
            StreamPreview();
            away_ = false;
            ++reconnects_;
            std::fprintf(stderr, "libLumarrow: camera back on %s\n", device_.path().c_str());
            return false;
        } catch (const DeviceError&) {
            device_.Close();
            backoff_ = std::min<Clock::duration>(backoff_ * 2, kLongestBackoff);
            now = Clock::now();
            nextReopen_ = now + backoff_;
        }
    }
    if (now >= nextPlaceholder_) {
        DrawPlaceholder(frame);
        nextPlaceholder_ = now + kPlaceholderPeriod;
        ++placeholders_;
        return true;
    }
    WaitForWake(std::min(nextReopen_, nextPlaceholder_));
    return false;
}

bool V4l2Source::Next(Frame& frame) {
    if (!previewing_) return false;
    if (away_ || !device_.Streaming()) {
        if (!away_) Lost("not streaming");
        return NextWhileAway(frame);
    }
    try {
        switch (device_.WaitForFrame(kWaitMs, wake_)) {
            case V4l2Device::Wait::kTimeout:
                return false;
            case V4l2Device::Wait::kWoken: {
                std::uint64_t drained = 0;
                (void)!::read(wake_, &drained, sizeof drained);
                return false;
            }
            case V4l2Device::Wait::kGone:
                Lost(device_.path() + ": the device reports an error");
                return false;
            case V4l2Device::Wait::kReady:
                break;
        }
        FilledBuffer buffer;
        const unsigned long flaggedBefore = device_.errorBuffers();
        const bool have = device_.DequeueNewest(buffer);
        errorBuffers_ += device_.errorBuffers() - flaggedBefore;
        if (!have) return false;  // EAGAIN: woken for nothing
        bool good = false;
        if (skipLeft_ > 0) {
            --skipLeft_;
            ++skipped_;
        } else {
            good = Take(buffer, previewFormat_, frame);
        }
        device_.Requeue(buffer.index);
        if (good) ++delivered_;
        return good;
    } catch (const DeviceError& e) {
        if (!e.Gone()) throw;
        Lost(e.what());
        return false;
    }
}

bool V4l2Source::Take(const FilledBuffer& buffer, const PixelFormat& format, Frame& frame) {
    switch (format.fourcc) {
        case V4L2_PIX_FMT_MJPEG:
        case V4L2_PIX_FMT_JPEG: {
            const MjpegVerdict verdict = TakeMjpeg(
                buffer.data, buffer.size, settings_.mjpegMinimum,
                settings_.mjpegTolerant ? MjpegCheck::kTolerant : MjpegCheck::kStrict, frame.jpeg);
            if (verdict != MjpegVerdict::kGood) {
                ReportReject(verdict);
                return false;
            }
            break;
        }
        case V4L2_PIX_FMT_YUYV:
        case V4L2_PIX_FMT_NV12: {
            const bool yuyv = format.fourcc == V4L2_PIX_FMT_YUYV;
            const std::uint32_t line =
                std::max(format.bytesPerLine, yuyv ? format.width * 2 : format.width);
            const std::size_t needed = yuyv ? std::size_t(line) * format.height
                                            : std::size_t(line) * format.height * 3 / 2;
            if (buffer.size < needed) {
                ++rejected_;
                return false;
            }
            const int w = static_cast<int>(format.width), h = static_cast<int>(format.height);
            if (yuyv)
                encoder_.EncodeYuyv(buffer.data, w, h, static_cast<int>(line),
                                    Settings::kDefaultQuality);
            else
                encoder_.EncodeNv12(buffer.data, w, h, static_cast<int>(line),
                                    Settings::kDefaultQuality);
            frame.jpeg.assign(encoder_.data(), encoder_.data() + encoder_.size());
            break;
        }
        default:
            return false;
    }
    frame.kind = Frame::Kind::kJpeg;
    return true;
}

void V4l2Source::ReportReject(MjpegVerdict verdict) {
    const unsigned long count = ++rejected_;
    const Clock::time_point now = Clock::now();
    if (count > 1 && verdict == lastReject_ && now < nextRejectReport_) return;
    lastReject_ = verdict;
    nextRejectReport_ = now + kRejectReportPeriod;
    std::fprintf(stderr, "libLumarrow: %s: %lu MJPEG frame(s) rejected so far, the last: %s%s\n",
                 device_.path().c_str(), count, VerdictText(verdict),
                 settings_.mjpegTolerant ? ""
                                         : " (mjpeg=tolerant in devices.ini accepts padded "
                                           "and cut frames)");
}

void V4l2Source::DrawPlaceholder(Frame& frame) {
    if (placeholder_.empty()) {
        const int width = 1280, height = 720;
        cv::Mat picture(height, width, CV_8UC3, cv::Scalar(48, 48, 48));
        cv::putText(picture, "Camera disconnected", cv::Point(250, 340), cv::FONT_HERSHEY_SIMPLEX,
                    2.2, cv::Scalar(235, 235, 235), 4, cv::LINE_AA);
        cv::putText(picture, "Waiting for it to come back ...", cv::Point(330, 420),
                    cv::FONT_HERSHEY_SIMPLEX, 1.1, cv::Scalar(200, 200, 200), 2, cv::LINE_AA);
        encoder_.Encode(picture, Settings::kDefaultQuality);
        placeholder_.assign(encoder_.data(), encoder_.data() + encoder_.size());
    }
    frame.kind = Frame::Kind::kJpeg;
    frame.jpeg = placeholder_;
}

void V4l2Source::Current(Frame& frame) { Still(frame); }

void V4l2Source::GrabOne(Frame& frame, int warmup) {
    int attempts = warmup + kStillAttempts;
    while (attempts-- > 0) {
        const V4l2Device::Wait wait = device_.WaitForFrame(kStillFrameTimeoutMs, -1);
        if (wait == V4l2Device::Wait::kTimeout)
            throw DeviceError(device_.path() + ": no frame for the still", ETIMEDOUT);
        if (wait == V4l2Device::Wait::kGone)
            throw DeviceError(device_.path() + ": the device reports an error", ENODEV);
        FilledBuffer buffer;
        const unsigned long flaggedBefore = device_.errorBuffers();
        const bool have = device_.DequeueNewest(buffer);
        errorBuffers_ += device_.errorBuffers() - flaggedBefore;
        if (!have) continue;
        bool good = false;
        if (warmup > 0)
            --warmup;
        else
            good = Take(buffer, device_.format(), frame);
        device_.Requeue(buffer.index);
        if (good) return;
    }
    throw DeviceError(device_.path() + ": no good frame for the still", EBADMSG);
}

void V4l2Source::RestoreAfterStill() {
    if (!previewing_) {
        device_.Close();
        return;
    }
    try {
        StreamPreview();
    } catch (const DeviceError& e) {
        Lost(std::string("the preview did not come back after a still: ") + e.what());
    }
}

void V4l2Source::Still(Frame& frame) {
    if (away_) throw DeviceError("no still: the camera is disconnected", ENODEV);
    const Clock::time_point start = Clock::now();
    if (settings_.stillFromPreview && device_.Streaming()) {
        try {
            GrabOne(frame, 0);
        } catch (const DeviceError& e) {
            if (e.Gone()) Lost(e.what());
            throw;
        }
        lastStillMs_ = MillisecondsSince(start);
        return;
    }
    PixelFormat format;
    try {
        OpenNode();
        Mode mode;
        if (settings_.stillFromPreview)
            ChoosePreview(modes_, {settings_.previewWidth, settings_.previewHeight},
                          settings_.previewMinimumFps, mode);
        else
            ChooseStill(modes_, {settings_.stillWidth, settings_.stillHeight}, mode);
        device_.StopStreaming();
        format = device_.SetFormat(mode.fourcc, mode.width, mode.height);
        mode.width = format.width;
        mode.height = format.height;
        device_.SetInterval(ChooseInterval(mode, settings_.previewMaximumFps));
        device_.StartStreaming(std::min(settings_.buffers, 3u));
        GrabOne(frame, settings_.stillWarmup);
    } catch (const DeviceError& e) {
        // The preview comes back whatever failed.
        if (e.Gone() && previewing_)
            Lost(e.what());
        else
            RestoreAfterStill();
        throw;
    }
    RestoreAfterStill();
    lastStillMs_ = MillisecondsSince(start);
    std::fprintf(stderr, "libLumarrow: still %ux%u %s in %.0f ms\n", format.width, format.height,
                 FourccText(format.fourcc).c_str(), lastStillMs_.load());
}

}  // namespace lumarrow
