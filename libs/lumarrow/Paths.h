// Paths and files as the program hands them over.
#pragma once

#include <string>
#include <vector>

namespace lumarrow {

// The text without the double quotes at its start and end: the program passes
// some paths on with the quotes of the page's JSON text still around them.
std::string StripQuotes(const char* text);
inline std::string StripQuotes(const std::string& text) { return StripQuotes(text.c_str()); }

// Reads a whole regular file into `out` (reusing its memory). False when the
// path cannot be read or is not a regular file.
bool ReadWholeFile(const std::string& path, std::vector<unsigned char>& out);

// Writes the bytes to `path`, replacing the file. False on any failure.
bool WriteWholeFile(const std::string& path, const unsigned char* data, std::size_t size);

// The extension of `path` in lower case, without the dot ("" when none).
std::string LowerExtension(const std::string& path);

}  // namespace lumarrow
