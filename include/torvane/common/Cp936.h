// Text in the program's code page: GB18030, which writes every CP936 (GBK)
// character with CP936's bytes and every other character in four bytes (two
// pairs of a lead byte and a digit). A byte 0x81..0xFE is a lead byte and
// takes the following byte as its trail byte. Searches here never report a
// match that begins on a trail byte.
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

// The program's text (GB18030, so CP936 too) -> UTF-8. A lone byte 0x80 is
// the euro sign, as in Windows' CP936; any other byte sequence that is not
// GB18030 becomes U+FFFD. Where Windows' CP936 gives a private-use character
// (its user-defined area and a few codes GB18030 gave real characters, such
// as the vertical forms A6D9..A6DF), this gives GB18030's.
std::string Cp936ToUtf8(std::string_view text);

// UTF-8 -> the program's text (GB18030): CP936's bytes for every CP936
// character, four bytes for the rest. Bytes that are not UTF-8 become '?'.
std::string Utf8ToCp936(std::string_view text);

}  // namespace common
