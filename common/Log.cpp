#include "torvane/common/Log.h"

#include <iostream>
#include <mutex>

#include "torvane/common/LogText.h"

namespace common {

std::string FormatLogLine(const LogTopic& topic, std::string_view text) {
    return std::string(topic.name()) + ": " + LogSafe(text) + "\n";
}

LogLine::~LogLine() {
    // One insertion of the whole line, under a lock: standard error's own
    // stream writes it at once, and a stream a test put in its place is never
    // written by two threads together.
    static std::mutex writing;
    const std::string line = FormatLogLine(topic_, text_.str());
    std::lock_guard<std::mutex> lock(writing);
    std::cerr << line << std::flush;
}

}  // namespace common
