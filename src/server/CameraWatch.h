// What Torvane knows of the camera a page opened, told to pages that asked
// for notices ("notices=1", see PageNotices.h) and given in /status:
//
//   @Notice@camera-none   InitCamLib found no camera, or StartPreview named one
//                         that is not there (or could not be opened)
//   @Notice@camera-gone   the open camera sent no frame for kCameraGoneAfter
//   @Notice@camera-back   frames came again after camera-gone
//   @Notice@settings:{…}  a camera's settings as Torvane last set them (see
//                         handlers/CameraSettingsBook.h), after InitCamLib and
//                         after every settings request of any connection
//
// Pages that did not ask never get them; replies and frames are unchanged.
#pragma once

#include <chrono>
#include <string>

namespace server {

inline constexpr char kNoticeCameraNone[] = "@Notice@camera-none";
inline constexpr char kNoticeCameraGone[] = "@Notice@camera-gone";
inline constexpr char kNoticeCameraBack[] = "@Notice@camera-back";
inline constexpr char kNoticeSettingsPrefix[] = "@Notice@settings:";

// A live camera that sends nothing for this long is reported gone.
inline constexpr std::chrono::milliseconds kCameraGoneAfter{2000};

enum class CameraCondition { kIdle, kNone, kLive, kGone };

// Sends `notice` to the active client when it asked for notices; dropped
// otherwise. \context any thread
void SendNotice(const std::string& notice);

// InitCamLib counted `count` cameras. \context GUI thread
void CameraListed(int count);
// StartPreview opened the current camera (`opened`) or found none to open.
// \context GUI thread
void CameraOpened(bool opened);
// The current camera was closed. \context GUI thread
void CameraClosed();
// A frame of the open camera arrived: one clock read and two atomic accesses.
// \context the camera library's stream thread
void CameraFrameSeen();

CameraCondition CurrentCameraCondition();
// "idle", "none", "live" or "gone", as /status spells them.
const char* CameraConditionName(CameraCondition condition);

}  // namespace server
