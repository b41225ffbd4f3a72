// Text in the program's code page, CP936 (GBK): a byte 0x81..0xFE is a lead
// byte and takes the following byte as its trail byte. Searches here never
// report a match that begins on a trail byte.
#pragma once

#include <string>
#include <string_view>

namespace common {

inline bool IsCp936LeadByte(unsigned char byte) { return byte >= 0x81 && byte <= 0xFE; }

// Position of the first occurrence of `needle` in `text` at or after `from`
// (which must be a character boundary), or npos.
std::size_t Cp936Find(std::string_view text, std::string_view needle, std::size_t from = 0);

// Position of the last occurrence of the single-byte character `ch`, or npos.
std::size_t Cp936FindLast(std::string_view text, char ch);

// `text` without the single-byte characters listed in `unwanted`; the trail
// byte of a double-byte character is never removed.
std::string Cp936RemoveChars(std::string_view text, std::string_view unwanted);

// `text` without the double quotes at its start and end. A quote is never a
// trail byte, so this holds for CP936 text too.
std::string WithoutSurroundingQuotes(std::string_view text);

// CP936 -> UTF-8. A byte sequence that is not CP936 becomes U+FFFD.
std::string Cp936ToUtf8(std::string_view text);

// UTF-8 -> CP936. A character CP936 cannot hold becomes '?'.
std::string Utf8ToCp936(std::string_view text);

}  // namespace common
