#include "sources/virtual/FolderSource.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <system_error>

#include "FileIo.h"
#include "Image.h"
#include "Jpeg.h"

namespace lumarrow {
namespace {

bool IsPicture(const std::string& path) {
    std::string ext = LowerExtension(path);
    return ext == "jpg" || ext == "jpeg" || ext == "png";
}

// What the camera shows while the folder has nothing to show, and why.
void DrawNoPicture(Frame& frame, const std::string& folder) {
    frame.kind = Frame::Kind::kPixels;
    frame.pixels.create(480, 640, CV_8UC3);
    frame.pixels.setTo(cv::Scalar(40, 40, 40));
    cv::putText(frame.pixels, "No JPEG or PNG files in", cv::Point(24, 220),
                cv::FONT_HERSHEY_SIMPLEX, 0.8, cv::Scalar(230, 230, 230), 2, cv::LINE_AA);
    std::string shown = folder.size() > 40 ? "..." + folder.substr(folder.size() - 37) : folder;
    cv::putText(frame.pixels, shown, cv::Point(24, 260), cv::FONT_HERSHEY_SIMPLEX, 0.6,
                cv::Scalar(230, 230, 230), 1, cv::LINE_AA);
}

}  // namespace

FolderSource::FolderSource(std::string folder) : folder_(std::move(folder)) { Scan(); }

bool FolderSource::Changed() {
    struct stat info {};
    if (::stat(folder_.c_str(), &info) != 0) return true;
    const bool changed = !listedValid_ || info.st_mtim.tv_sec != listed_.tv_sec ||
                         info.st_mtim.tv_nsec != listed_.tv_nsec;
    // A folder changed within the file system's clock granularity of the
    // listing may change again without a new time: list it again next round.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    listed_ = info.st_mtim;
    listedValid_ = now.tv_sec - info.st_mtim.tv_sec > 2;
    return changed;
}

void FolderSource::Scan() {
    if (!Changed()) {
        position_ = 0;
        return;
    }
    files_.clear();
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder_, error), end; !error && it != end;
         it.increment(error)) {
        std::string path = it->path().string();
        if (IsPicture(path) && it->is_regular_file(error)) files_.push_back(std::move(path));
    }
    std::sort(files_.begin(), files_.end());
    position_ = 0;
}

bool FolderSource::Next(Frame& frame) {
    if (started_ && !files_.empty()) ++position_;
    started_ = true;
    // Each round starts from a fresh listing when the folder changed, so
    // files added or removed show.
    if (position_ >= files_.size()) Scan();
    Load(frame);
    return true;
}

void FolderSource::Current(Frame& frame) {
    if (files_.empty()) Scan();
    Load(frame);
}

void FolderSource::Load(Frame& frame) {
    for (std::size_t tries = 0; tries < files_.size(); ++tries) {
        const std::string& path = files_[position_];
        if (ReadWholeFile(path, frame.jpeg) && !frame.jpeg.empty()) {
            if (images::LooksLikeJpeg(frame.jpeg.data(), frame.jpeg.size())) {
                frame.kind = Frame::Kind::kJpeg;
                return;
            }
            cv::Mat decoded = images::DecodeImage(frame.jpeg, images::Colour::kBgr);
            if (!decoded.empty()) {
                frame.kind = Frame::Kind::kPixels;
                frame.pixels = decoded;
                return;
            }
        }
        // Unreadable or not a picture after all: skip it.
        position_ = (position_ + 1) % files_.size();
    }
    DrawNoPicture(frame, folder_);
}

}  // namespace lumarrow
