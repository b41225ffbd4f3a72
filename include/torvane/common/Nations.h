// China's nations by their two-digit code (GB/T 3304), as identity cards and
// social-security cards store them: 01 to 56, 97 (other) and 98 (a Chinese
// citizen of foreign origin). The one table of both card libraries.
#pragma once

#include <string>

namespace common {

// The nation's name in UTF-8 as the identity card prints it ("汉", "蒙古");
// null for a code that names none.
const char* NationName(int code);

// The name with "族" after it, as the social-security card gives it ("汉族");
// 97 and 98 as NationName gives them; empty for a code that names none.
std::string NationNameWithSuffix(int code);

}  // namespace common
