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

TEST(Paths, TempPathIsAPrivateFolderInsideTmpdir) {
    const std::string own = "torvane-" + std::to_string(getuid());
    {
        TempDir dir;
        ScopedEnv tmp("TMPDIR", (dir.path() + "/").c_str());
        EXPECT_EQ(platform::TempPath(), dir.path() + "/" + own + "/");
    }
    ScopedEnv tmp("TMPDIR", nullptr);
    std::string path = platform::TempPath();
    ASSERT_EQ(path, "/tmp/" + own + "/");
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 077, 0u);
}

// A private folder that someone else could have prepared is refused.
TEST(Paths, TempPathRefusesAFolderOthersControl) {
    const std::string own = "torvane-" + std::to_string(getuid());
    struct Case {
        const char* what;
        std::function<void(const std::string&)> prepare;
        bool foreignOwnerNeeded;
    } cases[] = {
        {"writable by others",
         [](const std::string& p) { mkdir(p.c_str(), 0777), chmod(p.c_str(), 0777); }, false},
        {"a symbolic link", [](const std::string& p) { symlink("/tmp", p.c_str()); }, false},
        {"a file", [](const std::string& p) { close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)); },
         false},
        {"another user's",
         [](const std::string& p) { mkdir(p.c_str(), 0700), chown(p.c_str(), 65534, 65534); },
         true},
    };
    for (const Case& c : cases) {
        if (c.foreignOwnerNeeded && getuid() != 0) continue;  // only root can give a folder away
        TempDir dir;
        c.prepare(dir.path() + "/" + own);
        ScopedEnv tmp("TMPDIR", dir.path().c_str());
        EXPECT_EQ(platform::TempPath(), "") << c.what;
        std::string why;
        EXPECT_EQ(common::UserTempFolder(&why), "") << c.what;
        EXPECT_NE(why.find(own), std::string::npos) << c.what << ": " << why;
    }
}
