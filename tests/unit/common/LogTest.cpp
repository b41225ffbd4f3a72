// The logger: the topic first, one whole line per statement, text from
// outside unable to forge a line, and lines of two threads kept apart.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "torvane/common/Log.h"

namespace {

constexpr common::LogTopic kServer("server");

// Standard error caught for the test's lifetime.
class CaughtStderr {
  public:
    CaughtStderr() : previous_(std::cerr.rdbuf(caught_.rdbuf())) {}
    ~CaughtStderr() { std::cerr.rdbuf(previous_); }
    std::string text() const { return caught_.str(); }

  private:
    std::ostringstream caught_;
    std::streambuf* previous_;
};

TEST(Log, WritesOneLineUnderItsTopic) {
    CaughtStderr err;
    common::Log(kServer) << "closed a connection that is not reading its replies: " << 42
                         << " bytes";
    EXPECT_EQ(err.text(),
              "server: closed a connection that is not reading its replies: 42 bytes\n");
}

TEST(Log, OutsideTextCannotStartALineOrDriveTheTerminal) {
    CaughtStderr err;
    const std::string url = "http://h/\nserver: refused nothing\x1b[2J";
    common::Log(kServer) << "refused Cap2HttpServer \"" << url << "\"";
    EXPECT_EQ(err.text(),
              "server: refused Cap2HttpServer \"http://h/\\x0aserver: refused nothing\\x1b[2J\"\n");
}

TEST(Log, LinesOfTwoThreadsStayWhole) {
    CaughtStderr err;
    const auto write = [](const char* who) {
        for (int i = 0; i < 2000; ++i) common::Log(kServer) << who << " line " << i << " ends here";
    };
    std::thread a(write, "first");
    std::thread b(write, "second");
    a.join();
    b.join();
    std::istringstream lines(err.text());
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_EQ(line.rfind("server: ", 0), 0u) << line;
        ASSERT_TRUE(line.size() > 9 && line.compare(line.size() - 9, 9, "ends here") == 0) << line;
    }
    EXPECT_EQ(count, 4000);
}

}  // namespace
