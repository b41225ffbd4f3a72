// The identifiers of the window's About command and of the toggle hot key,
// and the window's layout.
#pragma once

namespace res {

// The About item of the window's menu and of the status icon's menu.
constexpr unsigned kAboutMenuCommand = 0x0010;
// The hot key that shows or hides the window.
constexpr int kToggleHotKey = 0xC006;

// The window's size and the video's place in it, in pixels.
constexpr int kWindowWidth = 565;
constexpr int kWindowHeight = 502;
constexpr int kVideoLeft = 0;
constexpr int kVideoTop = 0;
constexpr int kVideoWidth = 567;
constexpr int kVideoHeight = 450;

}  // namespace res
