// Where things are: the program directory, the per-user runtime and
// temporary folders, and the plain existence test of a file.
#pragma once

#include <string>

namespace platform {

// The folder of the running executable, without a trailing '/'.
std::string ProgramDirectory();

// Where the instance lock and the toggle channel are, found again by a
// second instance: $XDG_RUNTIME_DIR, else torvane/ in the user's cache folder
// (common::UserCacheFolder). Empty when neither can be had.
std::string RuntimeDirectory();

// The per-user temporary folder with a trailing '/' (common::UserTempFolder):
// torvane/ inside $XDG_RUNTIME_DIR, else in the user's cache folder. Empty,
// with the reason in `why`, when it or its parent belongs to another user,
// others can write to it, or it is a link.
std::string TempPath(std::string* why = nullptr);

// While it lives, files the process creates are readable and writable by
// this user only (mode 0600), whichever library creates them.
// \context GUI thread (the file mode mask is the whole process's)
class PrivateFilesScope {
  public:
    PrivateFilesScope();
    ~PrivateFilesScope();
    PrivateFilesScope(const PrivateFilesScope&) = delete;
    PrivateFilesScope& operator=(const PrivateFilesScope&) = delete;

  private:
    unsigned previous_;
};

// True when `path` names something that is not a directory.
bool FileExists(const std::string& path);

}  // namespace platform
