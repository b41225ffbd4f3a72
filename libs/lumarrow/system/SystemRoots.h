// Where the library finds the system's device trees: /sys and /dev, unless
// LUMARROW_SYSFS and LUMARROW_DEV name others (tests point them at a fake
// tree). Cameras and card readers are both looked up under them.
#pragma once

#include <string>

namespace lumarrow {

struct SystemRoots {
    std::string sysfs = "/sys";
    std::string dev = "/dev";
};
SystemRoots RootsFromEnvironment();

}  // namespace lumarrow
