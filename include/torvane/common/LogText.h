// Text from outside (a page's request, a path, an origin) as it may appear in
// a log line: every line of standard output and standard error that carries
// such text passes it through LogSafe, so that a page can neither start a line
// of its own nor send escape sequences to the terminal that shows the log.
#pragma once

#include <string>
#include <string_view>

namespace common {

// `text` with each control character (C0, DEL and the C1 range U+0080 to
// U+009F) and each byte that is not part of a UTF-8 character written as
// \xNN, one escape per byte; everything else, Chinese text included, as it is.
std::string LogSafe(std::string_view text);

}  // namespace common
