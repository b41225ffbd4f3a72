// The camera library's log topics, one per part; each starts its parts'
// standard-error lines (torvane/common/Log.h).
#pragma once

#include "torvane/common/Log.h"

namespace lumarrow {

inline constexpr common::LogTopic kCameraLog("camera");  // the C interface, the stream
inline constexpr common::LogTopic kV4l2Log("v4l2");      // real cameras
inline constexpr common::LogTopic kIdCardLog("idcard");  // the identity-card reader

}  // namespace lumarrow
