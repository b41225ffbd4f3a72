#include "Camera.h"

#include <stdexcept>

#include "Base64.h"
#include "FileIo.h"
#include "Image.h"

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
    int fps = config_.fps;
    {
        // Set the source up here, so that a source that cannot work fails
        // the open instead of every frame.
        std::lock_guard<std::mutex> lock(sourceMutex_);
        FrameSource& source = Source();
        source.Start();
        if (source.PacedByDevice()) fps = 0;  // Next waits for the device's frames
    }
    return stream_.Start(fps, [this] { StreamStep(); });
}

bool Camera::Close() {
    // A source waiting for its device lets go first, so the stream ends at
    // once. From a callback the stream thread holds no lock here.
    if (source_) source_->Interrupt();
    const bool wasRunning = stream_.Stop();
    std::lock_guard<std::mutex> lock(sourceMutex_);
    if (source_) source_->Stop();
    return wasRunning;
}

Settings Camera::PictureSettings() {
    Settings settings = CurrentSettings();
    if (settings.zoomStep != sourceZoomStep_) {
        sourceZooms_ = Source().Zoom(settings.zoomStep, Settings::kMaxZoomStep);
        sourceZoomStep_ = settings.zoomStep;
    }
    if (sourceZooms_) settings.zoomStep = 0;  // the device zoomed already
    return settings;
}

void Camera::StreamStep() {
    Settings settings;
    {
        std::lock_guard<std::mutex> lock(sourceMutex_);
        settings = PictureSettings();
        if (!source_->Next(streamFrame_)) return;  // nothing new this time
    }
    KqVideoCallback callback = callback_.load();
    if (callback == nullptr) return;  // nobody watches: no need to encode
    EncodedImage jpeg = streamPipeline_.Jpeg(streamFrame_, settings);
    EncodeBase64(jpeg.data, jpeg.size, streamText_);
    callback(streamText_.c_str());
}

Settings Camera::GrabStill() {
    if (source_) source_->Interrupt();  // a stream waiting for a frame yields the source
    std::lock_guard<std::mutex> lock(sourceMutex_);
    const Settings settings = PictureSettings();
    Source().Still(stillFrame_);
    return settings;
}

bool Camera::CaptureToFile(const std::string& path) {
    if (path.empty()) return false;
    std::lock_guard<std::mutex> lock(stillMutex_);
    const Settings settings = GrabStill();
    // The format by the extension, of the file's own name when the program
    // hands over an open file.
    const std::string ext = LowerExtension(NameBehind(path));
    if (ext == "png" || ext == "bmp") {
        std::vector<unsigned char> bytes;
        if (!images::EncodeImage(ext, stillPipeline_.Pixels(stillFrame_, settings), bytes))
            return false;
        return WriteWholeFile(path, bytes.data(), bytes.size());
    }
    EncodedImage jpeg = stillPipeline_.Jpeg(stillFrame_, settings);
    return WriteWholeFile(path, jpeg.data, jpeg.size);
}

void Camera::StillJpeg(std::vector<unsigned char>& out) {
    std::lock_guard<std::mutex> lock(stillMutex_);
    const Settings settings = GrabStill();
    EncodedImage jpeg = stillPipeline_.Jpeg(stillFrame_, settings);
    out.assign(jpeg.data, jpeg.data + jpeg.size);
}

void Camera::StillPixels(cv::Mat& out) {
    std::lock_guard<std::mutex> lock(stillMutex_);
    const Settings settings = GrabStill();
    stillPipeline_.Pixels(stillFrame_, settings).copyTo(out);
}

std::string Camera::StillFallback() {
    std::lock_guard<std::mutex> lock(sourceMutex_);
    return source_ ? source_->StillFallback() : std::string();
}

std::string Camera::ProbeStill() {
    std::lock_guard<std::mutex> lock(sourceMutex_);
    return Source().ProbeStill();
}

void Camera::StillBase64(std::string& out) {
    std::lock_guard<std::mutex> lock(stillMutex_);
    const Settings settings = GrabStill();
    EncodedImage jpeg = stillPipeline_.Jpeg(stillFrame_, settings);
    EncodeBase64(jpeg.data, jpeg.size, out);
}

}  // namespace lumarrow
