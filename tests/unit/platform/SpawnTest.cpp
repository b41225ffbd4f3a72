// Starting another program: one argument, no shell.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/Paths.h"
#include "platform/Spawn.h"
#include "support/TempDir.h"

using torvane_test::TempDir;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(Spawn, PassesOneArgumentWithoutAShell) {
    TempDir dir;
    std::string out = dir.path() + "/args.txt";
    dir.WriteProgram("Tool.exe", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + out + "'\n");
    const std::string argument = "a b|c; touch '" + dir.path() + "/pwned' $(id)";
    ASSERT_TRUE(platform::SpawnProgram("Tool.exe", argument, dir.path()));
    for (int i = 0; i < 500 && ReadFile(out).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ReadFile(out), "1\n" + argument + "\n");
    EXPECT_FALSE(platform::FileExists(dir.path() + "/pwned"));
}

TEST(Spawn, MissingProgramIsIgnored) {
    TempDir dir;
    EXPECT_FALSE(platform::SpawnProgram("NoSuchTool.exe", "x", dir.path()));
}
