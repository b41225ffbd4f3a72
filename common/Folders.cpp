#include "torvane/common/Folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "torvane/common/Cp936.h"

namespace common {

std::string DirectoryOf(const std::string& path) {
    std::size_t slash = Cp936FindLast(path, '/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string PrivateTmpFolder() {
    std::string dir = "/tmp/torvane-" + std::to_string(getuid());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    struct stat info;
    if (lstat(dir.c_str(), &info) != 0) return {};
    if (!S_ISDIR(info.st_mode) || info.st_uid != getuid()) return {};
    if ((info.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return {};
    return dir;
}

std::string UserTempFolder() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string dir = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : PrivateTmpFolder();
    if (dir.empty()) return {};
    if (dir.back() != '/') dir += '/';
    return dir;
}

}  // namespace common
