#include "torvane/common/Folders.h"

#include <pwd.h>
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

constexpr char kFolderName[] = "torvane";

std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? WithoutTrailingSlashes(value) : std::string();
}

// Why `dir` is not a folder that only this user controls; empty when it is.
std::string WhyNotOwnFolder(const std::string& dir) {
    struct stat info;
    if (lstat(dir.c_str(), &info) != 0)
        return std::string("cannot be read: ") + std::strerror(errno);
    if (S_ISLNK(info.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(info.st_mode)) return "is not a folder";
    if (info.st_uid != geteuid()) return "belongs to another user";
    if ((info.st_mode & 022) != 0) return "can be written by other users";
    return "";
}

// `parent`/torvane, made with mode 0700 if missing. Only in a parent that this
// user alone controls: a name anyone can guess, in a folder others may write
// to, could be taken first by someone else. Empty, with the reason in `why`,
// when either folder is not this user's alone.
std::string OwnFolderIn(const std::string& parent, const char* what, std::string* why) {
    auto refuse = [&](const std::string& folder, const std::string& reason) {
        if (why != nullptr) *why = std::string(what) + " " + folder + " " + reason;
        return std::string();
    };
    if (parent.empty() || parent[0] != '/') return refuse("\"" + parent + "\"", "is not absolute");
    if (std::string reason = WhyNotOwnFolder(parent); !reason.empty())
        return refuse(parent, reason);
    std::string dir = (parent == "/" ? "" : parent) + "/" + kFolderName;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return refuse(dir, std::string("cannot be made: ") + std::strerror(errno));
    if (std::string reason = WhyNotOwnFolder(dir); !reason.empty()) return refuse(dir, reason);
    return dir;
}

std::string HomeFolder() {
    std::string home = Environment("HOME");
    if (!home.empty()) return home;
    const passwd* entry = getpwuid(geteuid());
    return entry != nullptr && entry->pw_dir != nullptr ? WithoutTrailingSlashes(entry->pw_dir)
                                                        : std::string();
}

}  // namespace

std::string UserCacheFolder(std::string* why) {
    std::string parent = Environment("XDG_CACHE_HOME");
    if (parent.empty()) {
        std::string home = HomeFolder();
        if (home.empty()) {
            if (why != nullptr) *why = "this user has no home folder";
            return {};
        }
        parent = home + "/.cache";
        // Made like any program's first use of it; an existing one is
        // checked below as it is.
        if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
            if (why != nullptr) *why = "the cache folder " + parent + " cannot be made";
            return {};
        }
    }
    return OwnFolderIn(parent, "the cache folder", why);
}

std::string UserTempFolder(std::string* why) {
    std::string runtime = Environment("XDG_RUNTIME_DIR");
    std::string dir =
        runtime.empty() ? UserCacheFolder(why) : OwnFolderIn(runtime, "the runtime folder", why);
    return dir.empty() ? dir : dir + "/";
}

}  // namespace common
