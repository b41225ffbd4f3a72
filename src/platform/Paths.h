// Where things are: the program directory, the per-user runtime and
// temporary folders, and the plain existence test of a file.
#pragma once

#include <string>

namespace platform {

// The folder of the running executable, without a trailing '/'.
std::string ProgramDirectory();

// $XDG_RUNTIME_DIR, else /tmp/torvane-<uid> (created with mode 0700).
std::string RuntimeDirectory();

// The per-user temporary folder with a trailing '/': $TMPDIR when set, else
// /tmp/torvane-<uid>/. Empty when that folder cannot be made safe (it belongs
// to another user or is a link).
std::string TempPath();

// True when `path` names something that is not a directory.
bool FileExists(const std::string& path);

}  // namespace platform
