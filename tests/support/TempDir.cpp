#include "support/TempDir.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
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
    std::string root = tmp && tmp[0] == '/' ? tmp : "/tmp";
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

std::runtime_error Failure(const std::string& what, const std::string& path) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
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
    std::error_code ignored;  // a destructor has no one to tell
    std::filesystem::remove_all(path_, ignored);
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
