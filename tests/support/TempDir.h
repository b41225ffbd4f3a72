// A folder of a test's own under $TMPDIR (or /tmp), removed with all it
// holds when the object goes.
#pragma once

#include <string>

namespace torvane_test {

class TempDir {
  public:
    // Makes <under>/<prefix>-XXXXXX; `under` empty means $TMPDIR when it is
    // an absolute path, else /tmp. Throws std::runtime_error when it cannot.
    explicit TempDir(const std::string& prefix = "torvane-test", const std::string& under = {});
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of `name` inside the folder; nothing is made.
    std::string Path(const std::string& name) const;
    // Writes `content` to `name` (bytes as they are) and returns its path.
    std::string Write(const std::string& name, const std::string& content) const;
    // Writes a program (a script with its #! line) that its owner may run.
    std::string WriteProgram(const std::string& name, const std::string& script) const;
    // Makes the folder `name` (mode 0700) and returns its path.
    std::string MakeFolder(const std::string& name) const;
    // The folder's path with every symbolic link resolved.
    std::string Resolved() const;
    // Leaves the folder in place when the object goes, to look at what a
    // test wrote.
    void Keep() { keep_ = true; }

  private:
    std::string path_;
    bool keep_ = false;
};

}  // namespace torvane_test
