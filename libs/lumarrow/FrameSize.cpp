/*
 * Parses a "WxH" size text, rejecting zero sides and trailing characters.
 */
#include "FrameSize.h"

#include <cstdio>

namespace lumarrow {

bool ParseSize(const std::string& text, Size& out) {
    unsigned width = 0, height = 0;
    char rest = 0;
    // "640x480p" scans three items, so it fails.
    if (std::sscanf(text.c_str(), "%ux%u%c", &width, &height, &rest) != 2 || width == 0 ||
        height == 0)
        return false;
    out = {width, height};
    return true;
}

}  // namespace lumarrow
