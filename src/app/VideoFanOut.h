// Where a camera's live frames go: to the page and, while it shows, to the
// window.
#pragma once

namespace app {

// The frame callback the request loop hands to the camera library: `frame` is the
// Base64 JPEG text, measured once and never copied here. While the window is
// hidden it costs one atomic load more than sending to the page alone.
// \context the camera library's stream thread
void FanOutVideoFrame(const char* frame);

}  // namespace app
