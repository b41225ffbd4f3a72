// Folders that the program and the device libraries both use.
#pragma once

#include <string>

namespace common {

// The text before the last '/' of `path` (CP936-aware); empty without '/'.
std::string DirectoryOf(const std::string& path);

// torvane/ in the user's cache folder ($XDG_CACHE_HOME, else ~/.cache), made
// with mode 0700 if missing, without a trailing '/': where a second instance
// finds the first when there is no $XDG_RUNTIME_DIR. Empty, with the reason in
// `why`, when it or its parent is not a folder that only this user controls.
std::string UserCacheFolder(std::string* why = nullptr);

// The per-user folder for captures and other scratch files, with a trailing
// '/': torvane/ inside $XDG_RUNTIME_DIR, else UserCacheFolder(). Never a name
// anyone could guess in a folder others may write to (such as /tmp), where
// another user could take it first. Empty, with the reason in `why`, when the
// folder or its parent is not this user's alone.
std::string UserTempFolder(std::string* why = nullptr);

}  // namespace common
