#include "platform/OsVersion.h"

#include <cstdlib>

namespace platform {

int OsMajorVersion() {
    const char* value = std::getenv("TORVANE_OS_MAJOR");
    return (value != nullptr && *value != '\0') ? std::atoi(value) : 10;
}

}  // namespace platform
