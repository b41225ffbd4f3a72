// A real camera through V4L2: the preview streams from mmap buffers, MJPEG
// frames are checked and passed on as they are, YUYV and NV12 are encoded;
// stills switch to the full size and back; an unplugged camera shows a
// placeholder until the same camera returns.
//
// \context Next runs on the stream thread; Start, Stop and Still on the GUI
// thread (or on the stream thread when a callback closes its camera); the
// camera's source lock keeps them apart. Interrupt and counters() may be
// called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "Config.h"
#include "Jpeg.h"
#include "sources/Discovery.h"
#include "sources/Mjpeg.h"
#include "sources/Source.h"
#include "sources/V4l2Device.h"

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

    struct Counters {
        unsigned long delivered = 0;     // frames handed on
        unsigned long rejected = 0;      // MJPEG frames that failed the checks
        unsigned long errorBuffers = 0;  // buffers the driver flagged
        unsigned long skipped = 0;       // first frames after a start
        unsigned long placeholders = 0;  // pictures shown while disconnected
        unsigned long reconnects = 0;    // times the camera came back
        double lastStillMs = 0;          // how long the last still took
    };
    Counters counters() const;
    // The format the preview streams in now (zero while disconnected).
    PixelFormat previewFormat() const { return previewFormat_; }

  private:
    using Clock = std::chrono::steady_clock;

    void OpenNode();       // finds the camera and opens it; throws
    void StreamPreview();  // sets the preview mode and streams; throws
    void Lost(const std::string& why);
    bool NextWhileAway(Frame& frame);
    bool Take(const FilledBuffer& buffer, const PixelFormat& format, Frame& frame);
    void ReportReject(MjpegVerdict verdict);
    void DrawPlaceholder(Frame& frame);
    void GrabOne(Frame& frame, int warmup);
    void RestoreAfterStill();
    void WaitForWake(Clock::time_point until);

    const CameraConfig camera_;
    const RealCameraSettings settings_;
    DeviceCalls& calls_;
    const SystemRoots roots_;
    V4l2Device device_;
    std::vector<Mode> modes_;
    PixelFormat previewFormat_;
    int wake_ = -1;  // eventfd: Interrupt makes it readable

    bool previewing_ = false;  // between Start and Stop
    bool away_ = false;        // the camera went away while previewing
    int skipLeft_ = 0;
    Clock::duration backoff_;
    Clock::time_point nextReopen_, nextPlaceholder_, nextRejectReport_;
    std::vector<unsigned char> placeholder_;  // the encoded picture, made once
    images::JpegEncoder encoder_;
    MjpegVerdict lastReject_ = MjpegVerdict::kGood;

    std::atomic<unsigned long> delivered_{0}, rejected_{0}, skipped_{0}, placeholders_{0},
        reconnects_{0};
    std::atomic<unsigned long> errorBuffers_{0};
    std::atomic<double> lastStillMs_{0};
};

}  // namespace lumarrow
