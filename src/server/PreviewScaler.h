// Smaller video frames for a page that shows its preview small (the
// "previewWidth" parameter of its WebSocket URL): each frame's JPEG is
// decoded at a reduced scale by libjpeg-turbo, straight to its YUV planes,
// and encoded again. Only the page that asked gets them; stills and every
// other page keep the camera's full size.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace server {

// The width a request target's query asks its preview at ("previewWidth=N",
// N from 1 to kMaxPreviewWidth); 0 when it asks none, which keeps the
// camera's own frames.
constexpr int kMaxPreviewWidth = 16384;
int AskedPreviewWidth(const std::string& resource);

// The width and height a frame is scaled to for a preview `asked` wide: the
// smallest of libjpeg-turbo's decode scales (n/8) that is at least `asked`
// wide, so the page never scales up; the frame's own size when none is
// smaller.
struct PreviewSize {
    int width = 0;
    int height = 0;
};
PreviewSize ScaledPreviewSize(int width, int height, int asked);

// One per thread: its buffers grow to the largest frame and are reused.
class PreviewScaler {
  public:
    PreviewScaler();
    ~PreviewScaler();
    PreviewScaler(const PreviewScaler&) = delete;
    PreviewScaler& operator=(const PreviewScaler&) = delete;

    // Replaces `out` with the Base64 text of the frame `base64Jpeg`
    // (`length` characters) scaled for a preview `asked` wide. False, with
    // `out` untouched, when the frame is no JPEG or is not wider than that:
    // the caller sends it as it is.
    bool Scale(const char* base64Jpeg, std::size_t length, int asked, std::string& out);

  private:
    bool Decode(int asked);

    void* decoder_;
    void* encoder_;
    std::vector<unsigned char> jpeg_;  // the frame, out of its Base64
    std::vector<unsigned char> yuv_;   // its scaled planes
    unsigned char* scaled_ = nullptr;  // the scaled JPEG (TurboJPEG's buffer)
    unsigned long scaledCapacity_ = 0;
    unsigned long scaledSize_ = 0;
};

}  // namespace server
