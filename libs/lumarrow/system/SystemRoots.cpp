/*
 * Builds the device-tree roots, replacing the /sys and /dev defaults with the matching environment
 * variables when they are set and non-empty.
 */
#include "system/SystemRoots.h"

#include <cstdlib>

namespace lumarrow {

SystemRoots RootsFromEnvironment() {
    SystemRoots roots;
    if (const char* sysfs = std::getenv("LUMARROW_SYSFS"); sysfs && *sysfs) roots.sysfs = sysfs;
    if (const char* dev = std::getenv("LUMARROW_DEV"); dev && *dev) roots.dev = dev;
    return roots;
}

}  // namespace lumarrow
