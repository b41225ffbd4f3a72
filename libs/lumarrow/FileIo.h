// Reading and writing files, and the paths the program hands over: quotes
// taken off, descriptor names (/proc/self/fd/N) and the name behind them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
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

// True for /proc/self/fd/N: the program hands over a file it checked and
// holds open by that name, which reopens that very file.
bool IsDescriptorName(const std::string& path);

// The file's own name behind a descriptor name (what the program checked,
// with its extension), else `path` itself.
std::string NameBehind(const std::string& path);

// Writes the bytes to `path`, replacing the file's content. The last part of
// the path is never followed as a symbolic link (a descriptor name leads to
// its open file): a link there is a failure and nothing is written through
// it; so is anything else that is not a regular file. A file created gets
// `mode` less the umask. False on any failure.
bool WriteWholeFile(const std::string& path, const unsigned char* data, std::size_t size,
                    mode_t mode = 0666);

// Writes the bytes to a new file beside `path` whose name nobody can guess
// (created exclusively, never through a symbolic link, with `mode` less the
// umask) and renames it to `path`. The rename replaces whatever `path` names,
// a symbolic link included, without touching what a link points to. False on
// any failure, and then the new file is gone again. A descriptor name is
// written in place, as WriteWholeFile does.
bool ReplaceFile(const std::string& path, const unsigned char* data, std::size_t size, mode_t mode);

// ReplaceFile with the content written by `write` to the new file's
// descriptor (false from it: nothing replaced).
bool ReplaceFileWith(const std::string& path, mode_t mode, const std::function<bool(int)>& write);

// Writes all `size` bytes to `fd`, again after a signal; false on an error.
bool WriteAll(int fd, const unsigned char* data, std::size_t size);

// The first line of a small text file (a sysfs attribute), without trailing
// blanks and line ends; empty when it cannot be read.
std::string ReadFirstLine(const std::string& path);

// The extension of `path` in lower case, without the dot ("" when none).
std::string LowerExtension(const std::string& path);

}  // namespace lumarrow
