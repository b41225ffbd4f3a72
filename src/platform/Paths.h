// Where things are: the program directory, the per-user runtime and
// temporary folders, and the plain existence test of a file.
#pragma once

#include <string>

namespace platform {

// The folder of the running executable, without a trailing '/'.
std::string ProgramDirectory();

// $XDG_RUNTIME_DIR, else /tmp/torvane-<uid> (created with mode 0700).
std::string RuntimeDirectory();

// The per-user temporary folder with a trailing '/': torvane-<uid>/ inside
// $TMPDIR, else inside /tmp, made with mode 0700. Empty, with the reason in
// `why`, when it belongs to another user, others can write to it, or it is a
// link.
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
