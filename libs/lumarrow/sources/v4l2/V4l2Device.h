// One open V4L2 capture node: its capabilities, its modes, its format and
// frame rate, and streaming through mmap buffers. Every call goes through
// DeviceCalls. Failures throw DeviceError with the system's error number.
//
// \context One thread at a time (the camera's source lock).
#pragma once

#include <linux/videodev2.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "sources/v4l2/V4l2Modes.h"
#include "system/DeviceCalls.h"

namespace lumarrow {

class DeviceError : public std::runtime_error {
  public:
    // Where a call failed, when it tells what the error means.
    enum class Stage { kOther, kSetMode, kStreamOn };
    DeviceError(const std::string& what, int error, Stage stage = Stage::kOther);
    int error() const { return error_; }
    // The camera went away (unplugged, or its driver let it go).
    bool Gone() const;
    // Another program streams from it (EBUSY on S_FMT, REQBUFS or S_PARM).
    bool Busy() const { return error_ == EBUSY; }
    // STREAMON found the bus too busy for the mode: ENOSPC from the host
    // controller, EIO from uvcvideo when no alternate setting is fast enough.
    bool NoBandwidth() const;
    // S_FMT or S_PARM answered EIO: the camera refused the probe of the mode
    // (uvcvideo's answer when the camera stalls its probe/commit control).
    bool Refused() const { return stage_ == Stage::kSetMode && error_ == EIO; }

  private:
    int error_;
    Stage stage_;
};

// A control as the driver describes it (VIDIOC_QUERYCTRL).
struct ControlInfo {
    std::uint32_t id = 0;
    std::uint32_t type = 0;
    std::int32_t minimum = 0, maximum = 0, step = 1, defaultValue = 0;
    bool disabled = false, readOnly = false;
};

// The format the driver settled on.
struct PixelFormat {
    std::uint32_t fourcc = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytesPerLine = 0;
    std::uint32_t sizeImage = 0;
};

// A filled buffer, valid until it is queued again.
struct FilledBuffer {
    std::uint32_t index = 0;
    const unsigned char* data = nullptr;
    std::size_t size = 0;  // bytesused
    std::uint32_t sequence = 0;
};

class V4l2Device {
  public:
    explicit V4l2Device(DeviceCalls& calls) : calls_(calls) {}
    ~V4l2Device() { Close(); }
    V4l2Device(const V4l2Device&) = delete;
    V4l2Device& operator=(const V4l2Device&) = delete;

    // Opens the node without blocking reads. Throws on failure.
    void Open(const std::string& path);
    bool IsOpen() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    // Stops streaming, frees the buffers and closes. Never throws.
    void Close();

    v4l2_capability QueryCapabilities();
    // ENUM_FMT: false when there is no format at `description.index`.
    bool Describe(v4l2_fmtdesc& description) { return TryIoctl(VIDIOC_ENUM_FMT, &description); }
    // Every supported format at every size with its frame intervals.
    std::vector<Mode> Modes();

    // S_FMT, S_PARM: the device's answer is what counts.
    PixelFormat SetFormat(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height);
    const PixelFormat& format() const { return format_; }
    Fraction SetInterval(Fraction interval);

    // REQBUFS, QUERYBUF and mmap for `count` buffers, QBUF all, STREAMON.
    void StartStreaming(unsigned count);
    bool Streaming() const { return streaming_; }
    // STREAMOFF, munmap, REQBUFS(0); never throws.
    void StopStreaming();
    // STREAMOFF and STREAMON again on the same buffers: the camera starts
    // its stream afresh. Throws.
    void RestartStreaming();

    // Controls: false when the camera has no such control (or it is
    // disabled); Set and Get throw DeviceError on failure.
    bool QueryControl(std::uint32_t id, ControlInfo& out);
    bool HasMenuItem(std::uint32_t id, std::int32_t value);
    std::int32_t GetControl(std::uint32_t id);
    std::int32_t SetControl(std::uint32_t id, std::int32_t value);  // the value set

    enum class Wait { kReady, kTimeout, kWoken, kGone };
    // Waits until a frame is ready, `wakeFd` (if >= 0) becomes readable, or
    // `timeoutMs` passes. EINTR is retried.
    Wait WaitForFrame(int timeoutMs, int wakeFd);

    // Takes every filled buffer there is and keeps the newest: the others and
    // those the driver flagged as errors go back at once. False when none was
    // ready (EAGAIN). Hand the buffer back with Requeue.
    bool DequeueNewest(FilledBuffer& out);
    void Requeue(std::uint32_t index);

    // Buffers the driver flagged as errors, since the device was opened.
    unsigned long errorBuffers() const { return errorBuffers_; }

  private:
    int Ioctl(unsigned long request, void* arg, const char* what);
    bool TryIoctl(unsigned long request, void* arg);
    void Queue(std::uint32_t index);
    void StreamOn();
    void AddSizes(std::uint32_t fourcc, std::vector<Mode>& out);
    void AddIntervals(Mode& mode);

    struct Mapping {
        void* address = nullptr;
        std::size_t length = 0;
    };

    DeviceCalls& calls_;
    int fd_ = -1;
    std::string path_;
    PixelFormat format_;
    std::vector<Mapping> buffers_;
    bool streaming_ = false;
    unsigned long errorBuffers_ = 0;
};

}  // namespace lumarrow
