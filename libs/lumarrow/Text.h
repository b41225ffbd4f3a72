// Texts handed to the program are in its code page: GB18030, which writes
// every CP936 character with CP936's bytes.
#pragma once

#include <string>
#include <string_view>

namespace lumarrow {

// True when `text` is well-formed UTF-8.
bool IsUtf8(std::string_view text);

// A text from outside (a server's answer): UTF-8 becomes GB18030; anything
// else is taken to be CP936 (or GB18030) already and passes unchanged.
std::string ToProgramText(std::string_view text);

}  // namespace lumarrow
