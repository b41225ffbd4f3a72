// One camera: its configuration, its image settings (plain data), its frame
// source and its live video. Stills and video share the source and the
// settings; each has its own pipeline and buffers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Config.h"
#include "Frame.h"
#include "Pipeline.h"
#include "Settings.h"
#include "Stream.h"
#include "sources/Source.h"
#include "torvane/devices/Lumarrow.h"

namespace lumarrow {

class Camera {
  public:
    // `devices` must outlive the camera.
    Camera(CameraConfig config, const DevicesConfig& devices);
    ~Camera();

    const CameraConfig& config() const { return config_; }

    // Starts the live video. False when it runs already. \context GUI thread.
    bool Open();
    // Stops the live video and lets a device go; returns when no callback
    // runs or will run. False when it was not running. \context GUI thread,
    // or the stream thread from within the callback (the stream then ends
    // after that callback).
    bool Close();
    bool IsOpen() const { return stream_.Running(); }

    // The function that gets each frame as Base64 JPEG; null for none.
    // Takes effect from the next frame. \context GUI thread.
    void SetCallback(KqVideoCallback callback) { callback_.store(callback); }

    // Changes the settings; the next frame and the next still use them.
    // \context GUI thread.
    template <typename Change>
    void ChangeSettings(Change change) {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        change(settings_);
    }
    Settings CurrentSettings() const;

    // A still with every setting applied: the current picture of a virtual
    // camera, a real camera's full-size one. \context GUI thread.
    // Writes JPEG, or PNG or BMP when the path ends so. False on failure.
    bool CaptureToFile(const std::string& path);
    // The picture as JPEG bytes.
    void StillJpeg(std::vector<unsigned char>& out);
    // The picture as 8-bit pixels (BGR, or grey in the grey modes).
    void StillPixels(cv::Mat& out);
    // The picture as Base64 JPEG text.
    void StillBase64(std::string& out);
    // Why the last still was smaller than the full size; empty when it was not.
    std::string StillFallback();
    // Whether a still would have its full size now (empty), else why not.
    // For `torvane --check`: opens a real camera that is not streaming.
    std::string ProbeStill();

  private:
    FrameSource& Source();  // call with sourceMutex_ held
    // The settings for the next picture, the zoom left out when the device
    // zooms itself. Call with sourceMutex_ held.
    Settings PictureSettings();
    Settings GrabStill();  // the settings it was taken with
    void StreamStep();     // \context the stream thread

    const CameraConfig config_;
    const DevicesConfig& devices_;

    mutable std::mutex settingsMutex_;
    Settings settings_;

    std::mutex sourceMutex_;
    std::unique_ptr<FrameSource> source_;
    int sourceZoomStep_ = -1;  // the zoom the source was last asked for
    bool sourceZooms_ = false;

    std::atomic<KqVideoCallback> callback_{nullptr};

    // Used by the stream thread only.
    Frame streamFrame_;
    Pipeline streamPipeline_;
    std::string streamText_;

    // Used for stills only.
    std::mutex stillMutex_;
    Frame stillFrame_;
    Pipeline stillPipeline_;

    Stream stream_;  // last: stopped before the rest goes
};

}  // namespace lumarrow
