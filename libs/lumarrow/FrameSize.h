// A picture's size in pixels, as devices.ini and the cameras give it.
#pragma once

#include <cstdint>
#include <string>

namespace lumarrow {

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// "1920x1080" into a size; false when the text is not one.
bool ParseSize(const std::string& text, Size& out);

}  // namespace lumarrow
