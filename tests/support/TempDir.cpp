#include "support/TempDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace torvane_test {

namespace {

std::string DefaultRoot() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && tmp[0] == '/' ? tmp : "/tmp";
}

std::runtime_error Failure(const std::string& what, const std::string& path) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// Tests take rights away (a folder of mode 0), so the removal gives its owner
// back every right first, folders before what they hold; links stay as they
// are and are never followed.
void MakeRemovable(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (fs::directory_iterator it(folder, ignored), end; it != end; it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) MakeRemovable(it->path());
    }
}

}  // namespace

TempDir::TempDir(const std::string& prefix, const std::string& under) {
    std::string pattern = (under.empty() ? DefaultRoot() : under) + "/" + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw Failure("cannot make the folder", pattern);
    path_ = buffer.data();
}

TempDir::~TempDir() {
    if (keep_) return;
    std::error_code error;
    if (std::filesystem::remove_all(path_, error) != static_cast<std::uintmax_t>(-1)) return;
    MakeRemovable(path_);
    std::filesystem::remove_all(path_, error);
}

std::string TempDir::Path(const std::string& name) const { return path_ + "/" + name; }

std::string TempDir::Write(const std::string& name, const std::string& content) const {
    std::string file = Path(name);
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

std::string TempDir::WriteProgram(const std::string& name, const std::string& script) const {
    std::string file = Write(name, script);
    if (chmod(file.c_str(), 0755) != 0) throw Failure("cannot make runnable", file);
    return file;
}

std::string TempDir::MakeFolder(const std::string& name) const {
    std::string folder = Path(name);
    mkdir(folder.c_str(), 0700);
    return folder;
}

std::string TempDir::Resolved() const {
    char buffer[PATH_MAX];
    if (realpath(path_.c_str(), buffer) == nullptr) throw Failure("cannot resolve", path_);
    return buffer;
}

}  // namespace torvane_test
