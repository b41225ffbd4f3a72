// printf's formatting into a std::string, for log lines whose numbers keep
// a fixed form ("%.1f s", "%04o"). The compiler checks the arguments against
// the format as it does printf's.
#pragma once

#include <string>

namespace common {

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace common
