#include "Camera.h"

#include <opencv2/imgcodecs.hpp>
#include <stdexcept>

#include "Base64.h"
#include "Paths.h"

namespace lumarrow {

Camera::Camera(CameraConfig config, const DevicesConfig& devices)
    : config_(std::move(config)), devices_(devices) {}

Camera::~Camera() { stream_.Stop(); }

FrameSource& Camera::Source() {
    if (!source_) source_ = MakeSource(config_, devices_);
    return *source_;
}

Settings Camera::CurrentSettings() const {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return settings_;
}

bool Camera::Open() {
    if (stream_.Running()) return false;
    {
        // Set the source up here, so that a source that cannot work fails
        // the open instead of every frame.
        std::lock_guard<std::mutex> lock(sourceMutex_);
        Source();
    }
    return stream_.Start(config_.fps, [this] { StreamStep(); });
}

bool Camera::Close() { return stream_.Stop(); }

void Camera::StreamStep() {
    {
        std::lock_guard<std::mutex> lock(sourceMutex_);
        source_->Next(streamFrame_);
    }
    KqVideoCallback callback = callback_.load();
    if (callback == nullptr) return;  // nobody watches: no need to encode
    EncodedImage jpeg = streamPipeline_.Jpeg(streamFrame_, CurrentSettings());
    EncodeBase64(jpeg.data, jpeg.size, streamText_);
    callback(streamText_.c_str());
}

void Camera::GrabStill() {
    std::lock_guard<std::mutex> lock(sourceMutex_);
    Source().Current(stillFrame_);
}

bool Camera::CaptureToFile(const std::string& path) {
    if (path.empty()) return false;
    std::lock_guard<std::mutex> lock(stillMutex_);
    GrabStill();
    const Settings settings = CurrentSettings();
    const std::string ext = LowerExtension(path);
    if (ext == "png" || ext == "bmp") {
        std::vector<unsigned char> bytes;
        if (!cv::imencode("." + ext, stillPipeline_.Pixels(stillFrame_, settings), bytes))
            return false;
        return WriteWholeFile(path, bytes.data(), bytes.size());
    }
    EncodedImage jpeg = stillPipeline_.Jpeg(stillFrame_, settings);
    return WriteWholeFile(path, jpeg.data, jpeg.size);
}

void Camera::StillJpeg(std::vector<unsigned char>& out) {
    std::lock_guard<std::mutex> lock(stillMutex_);
    GrabStill();
    EncodedImage jpeg = stillPipeline_.Jpeg(stillFrame_, CurrentSettings());
    out.assign(jpeg.data, jpeg.data + jpeg.size);
}

void Camera::StillPixels(cv::Mat& out) {
    std::lock_guard<std::mutex> lock(stillMutex_);
    GrabStill();
    stillPipeline_.Pixels(stillFrame_, CurrentSettings()).copyTo(out);
}

void Camera::StillBase64(std::string& out) {
    std::lock_guard<std::mutex> lock(stillMutex_);
    GrabStill();
    EncodedImage jpeg = stillPipeline_.Jpeg(stillFrame_, CurrentSettings());
    EncodeBase64(jpeg.data, jpeg.size, out);
}

}  // namespace lumarrow
