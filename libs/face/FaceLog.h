// The face library's log topic; it starts the library's standard-error lines
// (torvane/common/Log.h).
#pragma once

#include "torvane/common/Log.h"

namespace face {

inline constexpr common::LogTopic kFaceLog("face");

}  // namespace face
