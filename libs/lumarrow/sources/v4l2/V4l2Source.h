// A real camera through V4L2: the preview streams from mmap buffers, MJPEG
// frames are checked and passed on as they are, YUYV and NV12 are encoded;
// stills switch to the full size and back.
//
// A camera in trouble shows a placeholder that says what is wrong and is
// tried again with back-off: unplugged (until the same camera returns, on
// whatever node), in use by another program (EBUSY), without a frame for the
// watchdog's time (restarted, then reopened), without the USB bandwidth
// for any of its modes (a smaller or compressed mode is tried first), or
// refusing every mode (EIO from S_FMT or S_PARM: each mode is tried twice).
// Frames that cannot be a picture (black, all-zero, cut) are never shown in
// the first frames after a start and never become a still.
//
// The streaming is in V4l2Source.cpp, the stills in V4l2Still.cpp and the
// trouble handling in V4l2Trouble.cpp.
//
// \context Next runs on the stream thread; Start, Stop, Still and Zoom on the
// GUI thread (or on the stream thread when a callback closes its camera);
// the camera's source lock keeps them apart. Interrupt and counters() may be
// called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Config.h"
#include "Jpeg.h"
#include "sources/Source.h"
#include "sources/v4l2/Discovery.h"
#include "sources/v4l2/FrameCheck.h"
#include "sources/v4l2/Mjpeg.h"
#include "sources/v4l2/V4l2Controls.h"
#include "sources/v4l2/V4l2Device.h"
#include "system/Hotplug.h"

namespace lumarrow {

class V4l2Source : public FrameSource {
  public:
    V4l2Source(const CameraConfig& camera, const RealCameraSettings& settings, DeviceCalls& calls,
               SystemRoots roots);
    ~V4l2Source() override;

    bool PacedByDevice() const override { return true; }
    void Start() override;
    void Stop() override;
    void Interrupt() override;
    bool Next(Frame& frame) override;
    void Current(Frame& frame) override;
    void Still(Frame& frame) override;
    bool Zoom(int step, int maxStep) override;
    std::string StillFallback() const override { return lastStillFallback(); }
    std::string ProbeStill() override;

    // What keeps the camera from streaming.
    enum class Trouble { kNone, kGone, kNoSignal, kBusy, kNoBandwidth, kRefused };

    struct Counters {
        unsigned long delivered = 0;     // frames handed on
        unsigned long rejected = 0;      // MJPEG frames that failed the checks
        unsigned long errorBuffers = 0;  // buffers the driver flagged
        unsigned long skipped = 0;       // first frames after a start
        unsigned long placeholders = 0;  // pictures shown while in trouble
        unsigned long reconnects = 0;    // times the camera came back
        unsigned long stalls = 0;        // times the watchdog found no frame
        unsigned long blank = 0;         // first frames that could not be a picture
        double lastStillMs = 0;          // how long the last still took
        int lastStillWarmupFrames = 0;   // frames the last still waited for
    };
    Counters counters() const;
    // The format the preview streams in now (zero while in trouble).
    PixelFormat previewFormat() const { return previewFormat_; }
    // What keeps the camera from streaming; a stall counts from the
    // watchdog's first look on, through the restart and the reopen.
    Trouble trouble() const;
    // Empty when the last still had the size it was meant to have; else what
    // it fell back to and why.
    std::string lastStillFallback() const;

  private:
    using Clock = DeviceCalls::Clock;

    void OpenNode();  // finds the camera, opens it and sets its controls; throws
    // Sets the preview mode and streams, stepping down while the bus is too
    // busy for a mode; throws.
    void StreamPreview();
    // Sets `mode` and streams with `buffers` buffers; the format set.
    PixelFormat StartMode(Mode mode, unsigned buffers);
    // The first mode `choose` takes that starts: modes the bus cannot carry
    // lower `ceiling`, a mode refused twice is left out from then on. Throws
    // when none starts.
    struct Started {
        PixelFormat format;
        Mode mode;
        std::string fellBackBecause;  // empty when the first choice started
    };
    using Chooser = std::function<bool(const std::vector<Mode>&, Mode&)>;
    Started StartBest(const Chooser& choose, unsigned buffers, double& ceiling);
    std::vector<Mode> WithoutRefused() const;
    void NoteRefused(const Mode& mode, const DeviceError& e, int& refusals, Mode& lastRefused);
    // While stepped down for bandwidth: the preferred mode again once the bus
    // may have room (a camera on it stopped or went, or a while passed).
    void MaybeStepUp();
    bool BusMayHaveRoom();
    void WatchForReplug();
    void EnterTrouble(Trouble trouble, const std::string& why);
    Trouble TroubleOf(const DeviceError& e) const;
    bool NextInTrouble(Frame& frame);
    void CheckWatchdog();
    Clock::duration StallLimit() const;
    bool Take(const FilledBuffer& buffer, const PixelFormat& format, Frame& frame);
    void CountErrorBuffers(unsigned long flaggedBefore);
    void ReportReject(MjpegVerdict verdict);
    void DrawPlaceholder(Trouble trouble, Frame& frame);
    // `afterSwitch`: the mode was just started, so the first frame may be
    // slow and nearly uniform frames are not yet pictures.
    void GrabOne(Frame& frame, Clock::duration warmup, Fraction interval, bool afterSwitch);
    bool ShowableInWarmup(const Frame& frame);
    void ReportErrorRunEnd();
    void NoteStillFallback(const PixelFormat& format, const std::string& why);
    void RestoreAfterStill();
    void WaitForWake(Clock::time_point until);
    Clock::duration LongestBackoff(Trouble trouble) const;
    void ReportNoBandwidth(const Mode& mode, const DeviceError& e);
    double FailedLoad(const Mode& mode, Fraction set) const;

    const CameraConfig camera_;
    const RealCameraSettings settings_;
    DeviceCalls& calls_;
    const SystemRoots roots_;
    V4l2Device device_;
    std::vector<Mode> modes_;
    PixelFormat previewFormat_;
    Fraction previewInterval_;
    Mode previewMode_;
    std::string bus_;  // the USB bus the camera is on ("1" for 1-2.3)
    int wake_ = -1;    // eventfd: Interrupt makes it readable

    bool previewing_ = false;  // between Start and Stop
    Trouble trouble_ = Trouble::kNone;
    // A stall seen and not yet followed by a frame: the next one reopens.
    bool stallEpisode_ = false;
    Clock::time_point stallSince_;  // the last frame before the stall
    // Frames after each start whose whole picture is checked.
    int warmupLeft_ = 0;
    // Modes the camera refused twice; the last one in words.
    std::vector<Mode> refused_;
    std::string refusedText_;
    // Stepped down for bandwidth: when to look at the bus again, and the
    // releases of other cameras on it seen so far.
    Clock::time_point nextBusLook_, nextStepUp_;
    unsigned long busReleasesSeen_ = 0;
    std::unique_ptr<HotplugListener> busWatch_;  // removals on the bus
    bool busEvent_ = false;
    bool steppingUp_ = false;  // quiet about modes the bus still cannot carry
    // While the camera is away: udev's word that a node came.
    std::unique_ptr<HotplugListener> replugWatch_;
    bool replugEvent_ = false;
    bool accessDenied_ = false;   // the last reopen found the node but no permission
    int accessRetries_ = 0;       // reopens in a row that found it so
    unsigned long errorRun_ = 0;  // damaged buffers since the last good frame
    // Bytes a second the bus could not carry (0: no limit found yet).
    double bandwidthCeiling_ = 0;
    int skipLeft_ = 0;
    Clock::duration backoff_;
    Clock::time_point nextReopen_, nextPlaceholder_, nextRejectReport_, nextErrorReport_;
    Clock::time_point lastFrameAt_;
    std::map<Trouble, std::vector<unsigned char>> placeholders_;  // encoded once each
    images::JpegEncoder encoder_;
    MjpegVerdict lastReject_ = MjpegVerdict::kGood;
    CameraControls controls_;
    int zoomStep_ = 0, zoomMaxStep_ = 8;
    bool cameraZoom_ = false;  // the camera zooms itself

    std::atomic<unsigned long> delivered_{0}, rejected_{0}, skipped_{0}, placeholdersShown_{0},
        reconnects_{0}, stalls_{0};
    std::atomic<unsigned long> errorBuffers_{0};
    std::atomic<double> lastStillMs_{0};
    std::atomic<int> lastStillWarmupFrames_{0};
    std::atomic<unsigned long> blank_{0};
    mutable std::mutex stillNoteMutex_;
    std::string lastStillFallback_;
};

}  // namespace lumarrow
