// Paths: folders of a path, whether a file exists, the private temp folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/Paths.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "torvane/common/Folders.h"

using torvane_test::ScopedEnv;
using torvane_test::TempDir;

TEST(Paths, DirectoryAndExistence) {
    TempDir dir;
    std::string file = dir.Write("a.txt", "x");
    EXPECT_EQ(common::DirectoryOf("/a/b/c.exe"), "/a/b");
    EXPECT_EQ(common::DirectoryOf("c.exe"), "");
    EXPECT_TRUE(platform::FileExists(file));
    EXPECT_FALSE(platform::FileExists(dir.path()));
    EXPECT_FALSE(platform::FileExists(dir.path() + "/none"));
}

TEST(Paths, TempPathIsAFolderOfItsOwnInTheRuntimeFolderElseTheCache) {
    TempDir runtime, cache, home;
    ScopedEnv tmp("TMPDIR", "/tmp");  // shared: never used
    {
        ScopedEnv xdg("XDG_RUNTIME_DIR", (runtime.path() + "/").c_str());
        EXPECT_EQ(platform::TempPath(), runtime.path() + "/torvane/");
        EXPECT_EQ(platform::RuntimeDirectory(), runtime.path() + "/");
    }
    ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);
    {
        ScopedEnv xdgCache("XDG_CACHE_HOME", cache.path().c_str());
        EXPECT_EQ(platform::TempPath(), cache.path() + "/torvane/");
        // The lock and the toggle channel go there too, where a second
        // instance finds them.
        EXPECT_EQ(platform::RuntimeDirectory(), cache.path() + "/torvane");
    }
    ScopedEnv xdgCache("XDG_CACHE_HOME", nullptr);
    ScopedEnv homeVariable("HOME", home.path().c_str());
    std::string path = platform::TempPath();
    ASSERT_EQ(path, home.path() + "/.cache/torvane/");
    for (const std::string& made : {home.path() + "/.cache", path}) {
        struct stat info;
        ASSERT_EQ(lstat(made.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 077, 0u) << made;
    }
}

// A folder that someone else could have prepared, or made inside a folder
// others may write to, is refused with the reason.
TEST(Paths, TempPathRefusesAFolderOthersControl) {
    auto makeFolder = [](const std::string& p, mode_t mode) {
        mkdir(p.c_str(), mode);
        chmod(p.c_str(), mode);
    };
    struct Case {
        const char* what;
        std::function<void(const std::string&)> prepare;  // given parent/torvane
        const char* reason;
        bool foreignOwnerNeeded;
    } cases[] = {
        {"writable by others", [&](const std::string& p) { makeFolder(p, 0777); },
         "can be written by other users", false},
        {"a symbolic link", [](const std::string& p) { symlink("/tmp", p.c_str()); },
         "is a symbolic link", false},
        {"a file", [](const std::string& p) { close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)); },
         "is not a folder", false},
        {"another user's",
         [&](const std::string& p) { makeFolder(p, 0700), chown(p.c_str(), 65534, 65534); },
         "belongs to another user", true},
        {"in a parent others may write to, even with the sticky bit",
         [&](const std::string& p) { chmod(common::DirectoryOf(p).c_str(), 01777); },
         "can be written by other users", false},
    };
    for (const char* variable : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
        ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
        for (const Case& c : cases) {
            if (c.foreignOwnerNeeded && getuid() != 0)
                continue;  // only root can give a folder away
            TempDir dir;
            c.prepare(dir.path() + "/torvane");
            ScopedEnv folder(variable, dir.path().c_str());
            EXPECT_EQ(platform::TempPath(), "") << variable << ": " << c.what;
            std::string why;
            EXPECT_EQ(common::UserTempFolder(&why), "") << c.what;
            EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
            EXPECT_NE(why.find(dir.path()), std::string::npos) << c.what << ": " << why;
        }
    }
}
