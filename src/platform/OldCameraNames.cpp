#include "platform/OldCameraNames.h"

#include <cstdlib>

namespace platform {

bool OldCameraNamesWanted() {
    constexpr int kWindowsXpMajorVersion = 5;
    const char* value = std::getenv("TORVANE_OS_MAJOR");
    return value != nullptr && std::atoi(value) == kWindowsXpMajorVersion;
}

}  // namespace platform
