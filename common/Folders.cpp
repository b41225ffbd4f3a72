#include "torvane/common/Folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "torvane/common/Cp936.h"

namespace common {

std::string DirectoryOf(const std::string& path) {
    std::size_t slash = Cp936FindLast(path, '/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

namespace {

// `parent`/torvane-<uid>, made with mode 0700 if missing. Empty, with the
// reason in `why`, when it is not a directory of this user that only this user
// can write to: another user could plant or redirect what goes there.
std::string PrivateFolderIn(const std::string& parent, std::string* why) {
    std::string dir = parent + "/torvane-" + std::to_string(getuid());
    auto refuse = [&](const std::string& reason) {
        if (why != nullptr) *why = "the private folder " + dir + " " + reason;
        return std::string();
    };
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return refuse(std::string("cannot be made: ") + std::strerror(errno));
    struct stat info;
    if (lstat(dir.c_str(), &info) != 0) return refuse("cannot be read");
    if (S_ISLNK(info.st_mode)) return refuse("is a symbolic link");
    if (!S_ISDIR(info.st_mode)) return refuse("is not a folder");
    if (info.st_uid != getuid()) return refuse("belongs to another user");
    if ((info.st_mode & 022) != 0) return refuse("can be written by other users");
    return dir;
}

}  // namespace

std::string PrivateTmpFolder() { return PrivateFolderIn("/tmp", nullptr); }

std::string UserTempFolder(std::string* why) {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string parent = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    std::string dir = PrivateFolderIn(parent, why);
    return dir.empty() ? dir : dir + "/";
}

}  // namespace common
