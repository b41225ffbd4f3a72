#include "platform/Paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "torvane/common/Folders.h"

namespace platform {

std::string ProgramDirectory() {
    char buffer[4096];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return {};
    return common::DirectoryOf(std::string(buffer, static_cast<std::size_t>(length)));
}

std::string RuntimeDirectory() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && *xdg != '\0') return xdg;
    return common::UserCacheFolder();
}

std::string TempPath(std::string* why) { return common::UserTempFolder(why); }

PrivateFilesScope::PrivateFilesScope() : previous_(umask(077)) {}

PrivateFilesScope::~PrivateFilesScope() { umask(static_cast<mode_t>(previous_)); }

bool FileExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

}  // namespace platform
