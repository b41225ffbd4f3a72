// Folders that the program and the device libraries both use.
#pragma once

#include <string>

namespace common {

// The text before the last '/' of `path` (CP936-aware); empty without '/'.
std::string DirectoryOf(const std::string& path);

// /tmp/torvane-<uid>, made with mode 0700 if missing; empty when it exists but
// is not a private directory of this user.
std::string PrivateTmpFolder();

// The per-user temporary folder with a trailing '/': $TMPDIR when set, else
// PrivateTmpFolder(). Empty when that folder cannot be made safe.
std::string UserTempFolder();

}  // namespace common
