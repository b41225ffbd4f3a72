// Folders that the program and the device libraries both use.
#pragma once

#include <string>

namespace common {

// The text before the last '/' of `path` (CP936-aware); empty without '/'.
std::string DirectoryOf(const std::string& path);

// /tmp/torvane-<uid>, made with mode 0700 if missing; empty when it is not a
// folder of this user that only this user can write to.
std::string PrivateTmpFolder();

// The per-user temporary folder, torvane-<uid>/ inside $TMPDIR (else /tmp),
// with a trailing '/'. Always a folder of its own, since $TMPDIR may itself be
// shared. Empty, with the reason in `why`, when that folder is not this
// user's alone.
std::string UserTempFolder(std::string* why = nullptr);

}  // namespace common
