#include "sources/V4l2Source.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>

#include "Settings.h"
#include "sources/UsbBus.h"

namespace lumarrow {
namespace {

using Clock = DeviceCalls::Clock;

constexpr int kWaitMs = 200;        // longest a Next waits, so the stream stays responsive
constexpr int kStillAttempts = 10;  // rejected frames a still tolerates
// A still's wait for each frame after the first: at least this, or four
// frame intervals of a slow full-size mode.
constexpr auto kStillFrameLimit = std::chrono::seconds(4);
constexpr auto kFirstBackoff = std::chrono::milliseconds(250);
constexpr auto kLongestBackoff = std::chrono::seconds(4);
// A camera away without udev to say when it is back: look at least this often.
constexpr auto kLongestGoneBackoff = std::chrono::milliseconds(500);
// The node is back but udev has not given it its group yet (about 100 ms).
constexpr auto kAccessRetry = std::chrono::milliseconds(250);
constexpr int kAccessRetries = 8;  // then the back-off: no rule may ever give access
// Stepped down for bandwidth: the bus is looked at once a second, and the
// preferred mode tried again at least this often (another program stopping
// its camera sends no event).
constexpr auto kBusLookPeriod = std::chrono::seconds(1);
constexpr auto kStepUpPeriod = std::chrono::seconds(15);
// Frames after each start whose whole picture is checked: cameras send
// black or all-zero frames for the first five or so.
constexpr int kWarmupFrames = 15;
// Another program may let go at any moment: look again at least every second.
constexpr auto kLongestBusyBackoff = std::chrono::seconds(1);
constexpr auto kPlaceholderPeriod = std::chrono::seconds(1);
constexpr auto kReportPeriod = std::chrono::seconds(5);
// The picture has settled when the mean brightness moved less than this
// (of 255) between three frames in a row.
constexpr double kSettledBrightness = 2.0;

double Milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

Clock::duration Intervals(Fraction interval, int count) {
    if (interval.numerator == 0 || interval.denominator == 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(count * double(interval.numerator) / interval.denominator));
}

std::string ModeText(const Mode& mode, Fraction interval) {
    char text[96];
    std::snprintf(text, sizeof text, "%s %ux%u at %.0f fps", FourccText(mode.fourcc).c_str(),
                  mode.width, mode.height, interval.Fps());
    return text;
}

// The mode at the rate it would be asked for.
std::string ModeText(const Mode& mode, double maximumFps) {
    return ModeText(mode, ChooseInterval(mode, maximumFps));
}

bool SameMode(const Mode& a, const Mode& b) {
    return a.fourcc == b.fourcc && a.width == b.width && a.height == b.height;
}

}  // namespace

// What a mode that failed to start asked of the bus: the lower of what was
// asked for and what the driver set, so that each retry asks for less.
double V4l2Source::FailedLoad(const Mode& mode, Fraction set) const {
    const Fraction asked = ChooseInterval(mode, settings_.previewMaximumFps);
    return std::min(BusLoad(mode.fourcc, mode.width, mode.height, asked.Fps()),
                    BusLoad(mode.fourcc, mode.width, mode.height, set.Fps()));
}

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
    c.placeholders = placeholdersShown_.load();
    c.reconnects = reconnects_.load();
    c.stalls = stalls_.load();
    c.lastStillMs = lastStillMs_.load();
    c.lastStillWarmupFrames = lastStillWarmupFrames_.load();
    c.blank = blank_.load();
    return c;
}

V4l2Source::Trouble V4l2Source::trouble() const {
    if (trouble_ == Trouble::kNone && stallEpisode_) return Trouble::kNoSignal;
    return trouble_;
}

std::string V4l2Source::lastStillFallback() const {
    std::lock_guard<std::mutex> lock(stillNoteMutex_);
    return lastStillFallback_;
}

void V4l2Source::Interrupt() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

void V4l2Source::OpenNode() {
    if (device_.IsOpen()) return;
    FoundCamera found;
    int openError = 0;
    accessDenied_ = false;
    if (!FindCameraByIdentity(roots_, calls_, camera_.identity, found, &openError)) {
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
    cameraZoom_ = settings_.cameraZoom && controls_.Zoom(device_, zoomStep_, zoomMaxStep_);
}

PixelFormat V4l2Source::StartMode(Mode mode, unsigned buffers) {
    device_.StopStreaming();
    const PixelFormat format = device_.SetFormat(mode.fourcc, mode.width, mode.height);
    mode.width = format.width;
    mode.height = format.height;
    previewInterval_ = device_.SetInterval(ChooseInterval(mode, settings_.previewMaximumFps));
    device_.StartStreaming(buffers);
    return format;
}

void V4l2Source::ReportNoBandwidth(const Mode& mode, const DeviceError& e) {
    std::fprintf(stderr,
                 "libLumarrow: %s: not enough USB bandwidth for %s (%s); trying a smaller, "
                 "slower or compressed mode\n",
                 device_.path().c_str(), ModeText(mode, previewInterval_).c_str(), e.what());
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
    std::fprintf(stderr, "libLumarrow: %s: %s (%s); trying the next mode\n", device_.path().c_str(),
                 refusedText_.c_str(), e.what());
}

V4l2Source::Started V4l2Source::StartBest(const Chooser& choose, unsigned buffers,
                                          double& ceiling) {
    Started started;
    Mode first, lastRefused;
    bool chosenBefore = false;
    int refusals = 0;
    for (;;) {
        Mode mode;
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

void V4l2Source::StreamPreview() {
    OpenNode();
    Size stillShape{settings_.stillWidth, settings_.stillHeight};
    if (!settings_.stillFromPreview) {
        Mode still;
        if (ChooseStill(modes_, stillShape, still)) stillShape = {still.width, still.height};
    }
    const Size limit{settings_.previewWidth, settings_.previewHeight};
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
    if (bandwidthCeiling_ > 0) {
        nextBusLook_ = lastFrameAt_ + kBusLookPeriod;
        nextStepUp_ = lastFrameAt_ + kStepUpPeriod;
        busReleasesSeen_ = BusReleases(bus_);
        if (!busWatch_) {
            busWatch_ = std::make_unique<HotplugListener>(calls_);
            busWatch_->Subscribe("video4linux", [this](const DeviceEvent& e) {
                if ((e.action == "remove" || e.action == "lost") &&
                    (e.action == "lost" || UsbBusOfDevicePath(e.devpath) == bus_))
                    busEvent_ = true;
            });
        }
    } else {
        busWatch_.reset();
    }
}

void V4l2Source::Start() {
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
    if (streamed) NoteBusReleased(bus_);
    busWatch_.reset();
    replugWatch_.reset();
    previewFormat_ = {};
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
                std::fprintf(stderr, "libLumarrow: camera disconnected: %s\n", why.c_str());
                break;
            case Trouble::kBusy:
                std::fprintf(stderr,
                             "libLumarrow: %s: the camera is in use by another program (%s); "
                             "trying again\n",
                             camera_.node.c_str(), why.c_str());
                break;
            case Trouble::kNoBandwidth:
                std::fprintf(stderr,
                             "libLumarrow: %s: not enough USB bandwidth for any mode (%s); try "
                             "another USB port or unplug another camera on this hub\n",
                             camera_.node.c_str(), why.c_str());
                break;
            case Trouble::kRefused:
                std::fprintf(stderr, "libLumarrow: %s: no mode starts (%s); trying again\n",
                             camera_.node.c_str(), why.c_str());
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
                std::fprintf(stderr, "libLumarrow: camera back on %s\n", device_.path().c_str());
            } else if (was == Trouble::kNoSignal) {
                // Quiet: the stall said itself once, and its end says "frames again".
            } else {
                std::fprintf(stderr, "libLumarrow: %s: streaming again\n", device_.path().c_str());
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
    std::fprintf(stderr, "libLumarrow: %s: no frame for %.1f s; restarting the stream\n",
                 device_.path().c_str(), Milliseconds(now - lastFrameAt_) / 1000);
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
    std::fprintf(stderr,
                 "libLumarrow: %s: %lu frame(s) flagged as damaged by the driver so far; "
                 "skipped\n",
                 device_.path().c_str(), count);
}

// A good frame after damaged ones: the run's length, once.
void V4l2Source::ReportErrorRunEnd() {
    if (errorRun_ == 0) return;
    std::fprintf(stderr,
                 "libLumarrow: %s: a run of %lu damaged frame(s) ended; %lu flagged so far\n",
                 device_.path().c_str(), errorRun_, errorBuffers_.load());
    errorRun_ = 0;
}

// The first frames after a start are looked at whole, as JPEG ready to go
// out: black, all-zero, cut (unless mjpeg=tolerant asks for those) or nearly
// uniform ones are dropped, as the first frames are.
bool V4l2Source::ShowableInWarmup(const Frame& frame) {
    --warmupLeft_;
    const FrameLook look = LookAtFrame(frame.jpeg.data(), frame.jpeg.size(), V4L2_PIX_FMT_MJPEG,
                                       previewFormat_.width, previewFormat_.height, 0);
    if (CanBePicture(look.verdict, true) ||
        (look.verdict == FrameVerdict::kBroken && settings_.mjpeg == MjpegCheck::kTolerant))
        return true;
    ++blank_;
    return false;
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
        std::fprintf(stderr, "libLumarrow: %s: the USB bus has room again; preview at %ux%u\n",
                     device_.path().c_str(), previewFormat_.width, previewFormat_.height);
}

bool V4l2Source::Next(Frame& frame) {
    if (!previewing_) return false;
    if (trouble_ != Trouble::kNone || !device_.Streaming()) {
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
        const unsigned long flaggedBefore = device_.errorBuffers();
        const bool have = device_.DequeueNewest(buffer);
        CountErrorBuffers(flaggedBefore);
        if (!have) {  // EAGAIN, or damaged frames only
            CheckWatchdog();
            return false;
        }
        bool good = false;
        if (skipLeft_ > 0) {
            --skipLeft_;
            ++skipped_;
        } else {
            good = Take(buffer, previewFormat_, frame);
            if (good && warmupLeft_ > 0) good = ShowableInWarmup(frame);
        }
        device_.Requeue(buffer.index);
        if (good) {
            ++delivered_;
            lastFrameAt_ = calls_.Now();
            ReportErrorRunEnd();
            if (stallEpisode_) {
                stallEpisode_ = false;
                std::fprintf(stderr, "libLumarrow: %s: frames again\n", device_.path().c_str());
            }
            MaybeStepUp();
        } else if (skipLeft_ == 0) {
            CheckWatchdog();  // a run of frames that cannot be shown counts as no frame
        }
        return good;
    } catch (const DeviceError& e) {
        if (!e.Gone()) throw;
        EnterTrouble(Trouble::kGone, e.what());
        return false;
    }
}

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
    const Clock::time_point now = calls_.Now();
    if (count > 1 && verdict == lastReject_ && now < nextRejectReport_) return;
    lastReject_ = verdict;
    nextRejectReport_ = now + kReportPeriod;
    const char* hint = "";
    if (settings_.mjpeg == MjpegCheck::kStrict)
        hint = " (mjpeg=padded in devices.ini accepts padded frames, mjpeg=tolerant cut ones too)";
    else if (settings_.mjpeg == MjpegCheck::kPadded)
        hint = " (mjpeg=tolerant in devices.ini shows cut frames too)";
    std::fprintf(stderr, "libLumarrow: %s: %lu MJPEG frame(s) rejected so far, the last: %s%s\n",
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
            std::fprintf(stderr, "libLumarrow: %s%s\n", device_.path().c_str(), why);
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
            std::fprintf(stderr,
                         "libLumarrow: %s: the picture had not settled after %.1f s "
                         "(still_warmup); the still is taken as it is\n",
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
        std::fprintf(stderr, "libLumarrow: %s: %s\n", device_.path().c_str(), note.c_str());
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
    std::fprintf(stderr, "libLumarrow: still %ux%u %s in %.0f ms (%d frame(s) to settle)\n",
                 format.width, format.height, FourccText(format.fourcc).c_str(),
                 lastStillMs_.load(), lastStillWarmupFrames_.load());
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
        device_.Close();
        return false;
    }
    device_.Close();
    return cameraZoom_;
}

}  // namespace lumarrow
