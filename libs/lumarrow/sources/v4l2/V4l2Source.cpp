/*
 * Runs one camera as a frame source. Start finds the node by the camera's identity, chooses a
 * preview mode under any USB bandwidth ceiling and streams it. Next waits for buffers, turns each
 * into a JPEG frame and feeds the watchdog, and Stop closes everything. An eventfd lets Interrupt
 * end a wait in WaitForFrame, and counters() reads the atomic counters. Device errors become a
 * trouble state through EnterTrouble, after which Next serves frames through NextInTrouble.
 */
#include "sources/v4l2/V4l2Source.h"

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
#include "sources/v4l2/V4l2Timing.h"
#include "torvane/common/Printf.h"

namespace lumarrow {

V4l2Source::V4l2Source(const CameraConfig& camera, const RealCameraSettings& settings,
                       DeviceCalls& calls, SystemRoots roots)
    : camera_(camera),
      settings_(settings),
      calls_(calls),
      roots_(std::move(roots)),
      device_(calls),
      backoff_(kFirstBackoff) {
    // Nonblocking, so draining it in Start and Next returns at once when no wake is pending;
    // failing to create it throws.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) throw DeviceError("eventfd", errno);
}

V4l2Source::~V4l2Source() {
    device_.Close();
    ::close(wake_);
}

// Each counter is loaded on its own, so the snapshot is not taken in one atomic step.
V4l2Source::Counters V4l2Source::counters() const {
    Counters c;
    c.delivered = delivered_.load();
    c.rejected = rejected_.load();
    c.errorBuffers = errorBuffers_.load();
    c.skipped = skipped_.load();
    c.placeholders = placeholdersShown_.load();
    c.reconnects = reconnects_.load();
    c.stalls = stalls_.load();
    c.lastStillMs = lastStillMs_.load();
    c.lastStillWarmupFrames = lastStillWarmupFrames_.load();
    c.blank = blank_.load();
    return c;
}

// Adding one makes the eventfd readable, which ends a WaitForFrame that watches it; the result of
// write is ignored.
void V4l2Source::Interrupt() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

// Returns at once when the device is already open. Finds the node by identity rather than by the
// configured node, then reads its modes and applies controls and zoom; with no usable mode it
// closes again and throws ENOTSUP.
void V4l2Source::OpenNode() {
    if (device_.IsOpen()) return;
    FoundCamera found;
    int openError = 0;
    // Cleared before each search, so a permission verdict from an earlier search does not linger.
    accessDenied_ = false;
    if (!FindCameraByIdentity(roots_, calls_, camera_.identity, found, &openError)) {
        // EACCES or EPERM means the node was found but could not be opened. Both still throw
        // ENODEV; only the message and accessDenied_ tell them apart.
        accessDenied_ = openError == EACCES || openError == EPERM;
        throw DeviceError(camera_.node + (accessDenied_ ? ": no permission to open the camera"
                                                        : ": the camera is not there"),
                          ENODEV);
    }
    device_.Open(found.node);
    bus_ = UsbBusOf(found.busPosition);
    modes_ = device_.Modes();
    if (modes_.empty()) {
        device_.Close();
        throw DeviceError(found.node + ": no MJPEG, YUYV or NV12 mode", ENOTSUP);
    }
    controls_.Apply(device_, settings_);
    // Zoom is applied only when the settings ask for it, using the step last passed to Zoom().
    cameraZoom_ = settings_.cameraZoom && controls_.Zoom(device_, zoomStep_, zoomMaxStep_);
}

// Streaming stops before S_FMT. The driver may change the size, so the mode takes the granted size
// before an interval is chosen from its list. previewInterval_ keeps what S_PARM granted, and
// StartBest reads it when STREAMON then fails.
PixelFormat V4l2Source::StartMode(Mode mode, unsigned buffers) {
    device_.StopStreaming();
    const PixelFormat format = device_.SetFormat(mode.fourcc, mode.width, mode.height);
    mode.width = format.width;
    mode.height = format.height;
    previewInterval_ = device_.SetInterval(ChooseInterval(mode, settings_.previewMaximumFps));
    device_.StartStreaming(buffers);
    return format;
}

// Loops until a mode starts. Each pass chooses among the modes not yet refused, trimmed to
// ceiling. A bandwidth failure resets ceiling through FailedLoad, and a refusal is recorded
// through NoteRefused; any other error is rethrown. fellBackBecause keeps why the first choice did
// not start.
V4l2Source::Started V4l2Source::StartBest(const Chooser& choose, unsigned buffers,
                                          double& ceiling) {
    Started started;
    Mode first, lastRefused;
    bool chosenBefore = false;
    int refusals = 0;
    for (;;) {
        Mode mode;
        // Nothing left to choose. If a refused mode would still fit, the refusal is reported (EIO
        // at the set-mode stage); otherwise the bus is blamed (ENOSPC at STREAMON).
        if (!choose(WithinBandwidth(WithoutRefused(), ceiling), mode)) {
            Mode any;
            if (!refused_.empty() && choose(WithinBandwidth(modes_, ceiling), any))
                throw DeviceError(device_.path() + ": " + refusedText_, EIO,
                                  DeviceError::Stage::kSetMode);
            throw DeviceError(device_.path() + ": no mode fits the USB bandwidth left", ENOSPC,
                              DeviceError::Stage::kStreamOn);
        }
        if (!chosenBefore) first = mode;
        chosenBefore = true;
        try {
            started.format = StartMode(mode, buffers);
        } catch (const DeviceError& e) {
            if (e.NoBandwidth()) {
                // Reported only when not already in the no-bandwidth trouble and not while
                // steppingUp_ is set.
                if (trouble_ != Trouble::kNoBandwidth && !steppingUp_) ReportNoBandwidth(mode, e);
                ceiling = FailedLoad(mode, previewInterval_);
                if (started.fellBackBecause.empty())  // why the first choice did not start
                    started.fellBackBecause = "not enough USB bandwidth for " +
                                              ModeText(mode, settings_.previewMaximumFps);
                continue;
            }
            if (!e.Refused()) throw;
            NoteRefused(mode, e, refusals, lastRefused);
            if (refusals == 0 && started.fellBackBecause.empty())
                started.fellBackBecause = refusedText_;
            continue;
        }
        started.mode = mode;
        if (mode.width == first.width && mode.height == first.height)
            started.fellBackBecause.clear();  // the size wanted, perhaps at a slower rate
        return started;
    }
}

// Unless stills come from the preview, the still mode is chosen first, so the preview can match
// its shape. StartBest then starts the preview under bandwidthCeiling_, and the skip, warmup and
// watchdog timing start afresh.
void V4l2Source::StreamPreview() {
    OpenNode();
    Size stillShape{settings_.stillWidth, settings_.stillHeight};
    if (!settings_.stillFromPreview) {
        Mode still;
        if (ChooseStill(modes_, stillShape, still)) stillShape = {still.width, still.height};
    }
    const Size limit{settings_.previewWidth, settings_.previewHeight};
    // With stills taken from the preview there is no separate shape to match; the empty Size turns
    // off shape matching in ChoosePreview.
    const Size shape = settings_.stillFromPreview ? Size{} : stillShape;
    const Started started = StartBest(
        [&](const std::vector<Mode>& usable, Mode& mode) {
            return ChoosePreview(usable, limit, settings_.previewMinimumFps, mode, shape);
        },
        settings_.buffers, bandwidthCeiling_);
    previewFormat_ = started.format;
    previewMode_ = started.mode;
    skipLeft_ = settings_.skipFrames;
    warmupLeft_ = kWarmupFrames;
    lastFrameAt_ = calls_.Now();
    // A ceiling above zero means the preview runs under a bandwidth limit. Bus looks and step-ups
    // are scheduled, the bus's release count is read, and a listener sets busEvent_ when a video
    // device on this bus is removed.
    if (bandwidthCeiling_ > 0) {
        nextBusLook_ = lastFrameAt_ + kBusLookPeriod;
        nextStepUp_ = lastFrameAt_ + kStepUpPeriod;
        busReleasesSeen_ = BusReleases(bus_);
        if (!busWatch_) {
            busWatch_ = std::make_unique<HotplugListener>(calls_);
            busWatch_->Subscribe("video4linux", [this](const DeviceEvent& e) {
                // A lost event could have hidden a removal on any bus, so it counts whatever the
                // bus.
                if ((e.action == "remove" || e.action == "lost") &&
                    (e.action == "lost" || UsbBusOfDevicePath(e.devpath) == bus_))
                    busEvent_ = true;
            });
        }
    } else {
        // Without a ceiling nothing on the bus is watched.
        busWatch_.reset();
    }
}

void V4l2Source::Start() {
    // Drains any pending wake so that an old Interrupt does not end the first wait. A DeviceError
    // from StreamPreview is not thrown on but becomes trouble, which Next then serves.
    std::uint64_t drained = 0;
    (void)!::read(wake_, &drained, sizeof drained);
    previewing_ = true;
    trouble_ = Trouble::kNone;
    stallEpisode_ = false;
    bandwidthCeiling_ = 0;
    try {
        StreamPreview();
    } catch (const DeviceError& e) {
        EnterTrouble(TroubleOf(e), e.what());
    }
}

void V4l2Source::Stop() {
    previewing_ = false;
    trouble_ = Trouble::kNone;
    stallEpisode_ = false;
    const bool streamed = device_.Streaming();
    device_.Close();
    // The bus is noted as released only when the device was streaming.
    if (streamed) NoteBusReleased(bus_);
    busWatch_.reset();
    replugWatch_.reset();
    previewFormat_ = {};
}

// The first frames after a start are looked at whole, as JPEG ready to go
// out: black, all-zero, cut (unless mjpeg=tolerant asks for those) or nearly
// uniform ones are dropped, as the first frames are.
bool V4l2Source::ShowableInWarmup(const Frame& frame) {
    // Counts down even for dropped frames, so at most kWarmupFrames frames are checked.
    --warmupLeft_;
    // Checked as JPEG whatever the camera's format, because Take has already encoded uncompressed
    // frames into frame.jpeg.
    const FrameLook look = LookAtFrame(frame.jpeg.data(), frame.jpeg.size(), V4L2_PIX_FMT_MJPEG,
                                       previewFormat_.width, previewFormat_.height, 0);
    if (CanBePicture(look.verdict, true) ||
        (look.verdict == FrameVerdict::kBroken && settings_.mjpeg == MjpegCheck::kTolerant))
        return true;
    ++blank_;
    return false;
}

// Gives at most one frame per call. When in trouble or not streaming it hands over to
// NextInTrouble. Otherwise it waits up to kWaitMs, takes the newest filled buffer, skips, converts
// and warmup-checks it, then requeues it. A good frame refreshes lastFrameAt_.
bool V4l2Source::Next(Frame& frame) {
    if (!previewing_) return false;
    if (trouble_ != Trouble::kNone || !device_.Streaming()) {
        // A stream that stopped with no trouble recorded is treated as a camera that is gone.
        if (trouble_ == Trouble::kNone) EnterTrouble(Trouble::kGone, "not streaming");
        return NextInTrouble(frame);
    }
    // While the watchdog has restarted a silent stream, the page sees "no
    // signal" once a second.
    if (stallEpisode_ && calls_.Now() >= nextPlaceholder_) {
        DrawPlaceholder(Trouble::kNoSignal, frame);
        nextPlaceholder_ = calls_.Now() + kPlaceholderPeriod;
        ++placeholdersShown_;
        return true;
    }
    try {
        // A timeout goes to the watchdog. A wake is drained so that the next wait blocks again.
        switch (device_.WaitForFrame(kWaitMs, wake_)) {
            case V4l2Device::Wait::kTimeout:
                CheckWatchdog();
                return false;
            case V4l2Device::Wait::kWoken: {
                std::uint64_t drained = 0;
                (void)!::read(wake_, &drained, sizeof drained);
                return false;
            }
            case V4l2Device::Wait::kGone:
                EnterTrouble(Trouble::kGone, device_.path() + ": the device reports an error");
                return false;
            case V4l2Device::Wait::kReady:
                break;
        }
        FilledBuffer buffer;
        // Flagged buffers seen by DequeueNewest are counted from the difference.
        const unsigned long flaggedBefore = device_.errorBuffers();
        const bool have = device_.DequeueNewest(buffer);
        CountErrorBuffers(flaggedBefore);
        if (!have) {  // EAGAIN, or damaged frames only
            CheckWatchdog();
            return false;
        }
        bool good = false;
        // The first skipFrames buffers after a start are thrown away without being looked at.
        if (skipLeft_ > 0) {
            --skipLeft_;
            ++skipped_;
        } else {
            good = Take(buffer, previewFormat_, frame);
            if (good && warmupLeft_ > 0) good = ShowableInWarmup(frame);
        }
        // The buffer's memory is valid only until it is requeued, so Take has already copied or
        // encoded it into frame.jpeg.
        device_.Requeue(buffer.index);
        if (good) {
            ++delivered_;
            lastFrameAt_ = calls_.Now();
            ReportErrorRunEnd();
            if (stallEpisode_) {
                stallEpisode_ = false;
                common::Log(kV4l2Log) << "libLumarrow: " << device_.path() << ": frames again";
            }
            MaybeStepUp();
        } else if (skipLeft_ == 0) {
            CheckWatchdog();  // a run of frames that cannot be shown counts as no frame
        }
        return good;
    } catch (const DeviceError& e) {
        // Only a vanished device becomes trouble; other device errors reach the caller.
        if (!e.Gone()) throw;
        EnterTrouble(Trouble::kGone, e.what());
        return false;
    }
}

// Turns one buffer into a JPEG in frame: TakeMjpeg checks and copies MJPEG, while YUYV and NV12
// are encoded at the default quality. Any other format gives false.
bool V4l2Source::Take(const FilledBuffer& buffer, const PixelFormat& format, Frame& frame) {
    switch (format.fourcc) {
        case V4L2_PIX_FMT_MJPEG:
        case V4L2_PIX_FMT_JPEG: {
            const MjpegVerdict verdict = TakeMjpeg(buffer.data, buffer.size, settings_.mjpegMinimum,
                                                   settings_.mjpeg, frame.jpeg);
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
            // A short buffer is counted as rejected and not read.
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

// Stores the step first, so a later open applies it. With the device open it is set at once;
// otherwise, when not previewing, the node is opened briefly and closed again. The result tells
// whether the camera's own zoom took.
bool V4l2Source::Zoom(int step, int maxStep) {
    zoomStep_ = step;
    zoomMaxStep_ = maxStep;
    if (!settings_.cameraZoom) return false;
    if (device_.IsOpen()) {
        try {
            cameraZoom_ = controls_.Zoom(device_, step, maxStep);
        } catch (const DeviceError&) {
            return cameraZoom_;  // gone: the next open sets it
        }
        return cameraZoom_;
    }
    // Away: the reopen sets it. Closed: a look at the camera, which keeps the value.
    if (previewing_) return cameraZoom_;
    try {
        OpenNode();
    } catch (const DeviceError&) {
        // OpenNode can throw after the node was opened, while applying controls or zoom, so the
        // device is closed here as well.
        device_.Close();
        return false;
    }
    device_.Close();
    return cameraZoom_;
}

}  // namespace lumarrow
