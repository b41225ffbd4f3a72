#pragma once

namespace platform {

// The operating system's major version as the program's camera list wants
// it: 10, or $TORVANE_OS_MAJOR when set (5 selects numbered camera names).
int OsMajorVersion();

}  // namespace platform
