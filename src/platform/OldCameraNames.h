#pragma once

namespace platform {

// True when the camera list is to name every camera "USB Camera<n>", as the
// service did on Windows XP, instead of by its own name. Asked for by
// $TORVANE_OS_MAJOR=5, the major version that Windows XP reported, which
// installations that still want those names set.
bool OldCameraNamesWanted();

}  // namespace platform
