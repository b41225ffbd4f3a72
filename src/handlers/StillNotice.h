// A still that had to be smaller than the camera's full size (the USB bus
// could not carry it, the camera refused it): a page that asked for notices
// ("notices=1" in its WebSocket URL) hears why, after the still's own reply,
// which stays byte for byte what it always was:
//
//   @Notice@still:<why>   e.g. "@Notice@still:the still fell back to 1280x720
//                         MJPG: not enough USB bandwidth for MJPG 3264x2448 at 15 fps"
//
// Only a camera library that says why (ours: LumarrowStillFallback, found at
// run time) gives notices; any other library works as before without them.
#pragma once

#include <string>

namespace commands {
struct Request;
}

namespace handlers {

inline constexpr char kNoticeStillPrefix[] = "@Notice@still:";

// After a still of the camera `request` names, to the page that asked for
// it. \context GUI thread
void NoticeIfStillFellBack(const commands::Request& request);

// The notice text for `why` (CP936 from the library): empty when `why` is.
std::string StillNoticeText(const char* why);

}  // namespace handlers
