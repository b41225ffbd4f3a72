#include "Trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace lumarrow {
namespace {

std::mutex traceMutex;
std::FILE* traceFile = nullptr;

}  // namespace

void OpenTrace(const std::string& path) {
    std::lock_guard<std::mutex> lock(traceMutex);
    if (traceFile != nullptr || path.empty()) return;
    // Appended to, created when missing, never through a symbolic link.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return;
    traceFile = ::fdopen(fd, "a");
    if (traceFile == nullptr) ::close(fd);
}

void TraceLine::Separate() {
    if (!first_) text_ += ", ";
    first_ = false;
}

TraceLine& TraceLine::Int(int value) {
    Separate();
    text_ += std::to_string(value);
    return *this;
}

TraceLine& TraceLine::Text(const char* value) {
    Separate();
    if (value == nullptr) {
        text_ += "null";
    } else {
        text_ += '"';
        text_ += value;
        text_ += '"';
    }
    return *this;
}

TraceLine& TraceLine::Pointer(const void* value, const char* name) {
    Separate();
    text_ += value ? name : "null";
    return *this;
}

void TraceLine::Write() {
    std::lock_guard<std::mutex> lock(traceMutex);
    if (traceFile == nullptr) return;
    text_ += ")\n";
    std::fwrite(text_.data(), 1, text_.size(), traceFile);
    std::fflush(traceFile);
}

}  // namespace lumarrow
