// The one logger of the program and its device libraries. Each part logs
// under its own topic, which starts each of its standard-error lines
// ("server: refused a connection: ..."). A line is collected first and written
// whole, under a lock, so that lines of two threads never run into each
// other; and every line passes through LogSafe, so that text from a page, a
// path or a device can be logged as it is without starting a line of its own
// or sending escape sequences to the terminal. Standard output's request log
// is not written here: its lines are the system's own and stay as they are.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace common {

// A part of the tree that logs; its name starts each of its lines.
class LogTopic {
  public:
    explicit constexpr LogTopic(const char* name) : name_(name) {}
    constexpr const char* name() const { return name_; }

  private:
    const char* name_;
};

// One line being written: what is streamed into it is written, topic first,
// when the statement that made it ends. Use it as
//   common::Log(kLog) << "refused a page " << origin;
class LogLine {
  public:
    explicit LogLine(const LogTopic& topic) : topic_(topic) {}
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;
    ~LogLine();

    template <typename T>
    LogLine& operator<<(const T& value) {
        text_ << value;
        return *this;
    }

  private:
    const LogTopic& topic_;
    std::ostringstream text_;
};

inline LogLine Log(const LogTopic& topic) { return LogLine(topic); }

// The line as LogLine writes it, newline included: "<topic>: <text>\n", the
// text escaped by LogSafe.
std::string FormatLogLine(const LogTopic& topic, std::string_view text);

}  // namespace common
