#include "Paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "Cp936.h"

namespace platform {
namespace {

// /tmp/torvane-<uid>, made if missing; empty if it exists but is not a
// private directory of ours.
std::string PrivateTmpFolder() {
    std::string dir = "/tmp/torvane-" + std::to_string(getuid());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    struct stat info;
    if (lstat(dir.c_str(), &info) != 0) return {};
    if (!S_ISDIR(info.st_mode) || info.st_uid != getuid()) return {};
    if ((info.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return {};
    return dir;
}

}  // namespace

std::string DirectoryOf(const std::string& path) {
    std::size_t slash = Cp936FindLast(path, '/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string ProgramDirectory() {
    char buffer[4096];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return {};
    return DirectoryOf(std::string(buffer, static_cast<std::size_t>(length)));
}

std::string RuntimeDirectory() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && *xdg != '\0') return xdg;
    return PrivateTmpFolder();
}

std::string TempPath() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string dir = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : PrivateTmpFolder();
    if (dir.empty()) return {};
    if (dir.back() != '/') dir += '/';
    return dir;
}

bool FileExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

}  // namespace platform
