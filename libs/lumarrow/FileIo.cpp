/*
 * Reads and writes files through raw descriptors, retrying calls cut short by a signal, and
 * handles the paths the program passes. There are two write paths. WriteWholeFile truncates and
 * rewrites the file in place through OpenToReplaceContent. ReplaceFileWith writes a sibling with a
 * random name and renames it over the target. Descriptor names (/proc/self/fd/N) are recognised by
 * IsDescriptorName: opening follows them, and ReplaceFileWith writes them in place because they
 * have no folder to hold a sibling.
 */
#include "FileIo.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>

#include "torvane/common/Cp936.h"

namespace lumarrow {

std::string StripQuotes(const char* text) {
    // A null pointer gives an empty string.
    return text == nullptr ? std::string() : common::WithoutSurroundingQuotes(text);
}

// The size comes from fstat, and reading stops at that size or at end of file or an error. out is
// then cut to the bytes actually read. The result is true once the file opened and is regular,
// even when reading stopped early.
bool ReadWholeFile(const std::string& path, std::vector<unsigned char>& out) {
    if (path.empty()) return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (ok) {
        out.resize(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        while (done < out.size()) {
            ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        out.resize(done);
    }
    ::close(fd);
    return ok;
}

namespace {}  // namespace

// A zero-byte write counts as failure so the loop cannot spin forever.
bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// A name beside `path` from 64 random bits.
bool FreshName(const std::string& path, std::string& name) {
    // A short or failed getrandom gives false rather than a guessable name. The suffix is a dot,
    // 16 hex digits and ".part", which is 22 characters, so it fits in 24 with its terminator. For
    // example /tmp/a.jpg becomes /tmp/a.jpg.0123456789abcdef.part.
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) return false;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx.part", static_cast<unsigned long long>(bits));
    name = path + suffix;
    return true;
}

}  // namespace

bool IsDescriptorName(const std::string& path) {
    constexpr char kFolder[] = "/proc/self/fd/";
    constexpr std::size_t kLength = sizeof kFolder - 1;
    // At least one character must follow the prefix, and all of them must be digits:
    // "/proc/self/fd/7" is true, while "/proc/self/fd/" and "/proc/self/fd/7x" are false.
    if (path.size() <= kLength || path.compare(0, kLength, kFolder) != 0) return false;
    for (std::size_t i = kLength; i < path.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(path[i]))) return false;
    return true;
}

std::string NameBehind(const std::string& path) {
    if (!IsDescriptorName(path)) return path;
    char buffer[4096];
    // readlink adds no terminator, so the string is built from the returned length. A result that
    // fills the whole buffer may be cut, so the call then keeps `path`.
    ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return path;
    return std::string(buffer, static_cast<std::size_t>(length));
}

namespace {

// Opens `path` to write: a descriptor name is followed to its open file (it
// is a link only in name), any other last part never. O_NONBLOCK: a FIFO
// without a reader fails instead of blocking; it has no effect on a
// regular file. The file is replaced in place, so it must be a regular one.
int OpenToReplaceContent(const std::string& path, mode_t mode) {
    const int follow = IsDescriptorName(path) ? 0 : O_NOFOLLOW;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | follow | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat info {};
    // Truncation comes only after the file is known to be regular, so a device or FIFO that opened
    // is left untouched.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool WriteWholeFile(const std::string& path, const unsigned char* data, std::size_t size,
                    mode_t mode) {
    if (path.empty()) return false;
    int fd = OpenToReplaceContent(path, mode);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, data, size);
    // A write error that only close reports still fails the call.
    ok = ::close(fd) == 0 && ok;
    return ok;
}

bool ReplaceFile(const std::string& path, const unsigned char* data, std::size_t size,
                 mode_t mode) {
    return ReplaceFileWith(path, mode, [data, size](int fd) { return WriteAll(fd, data, size); });
}

bool ReplaceFileWith(const std::string& path, mode_t mode, const std::function<bool(int)>& write) {
    if (path.empty()) return false;
    if (IsDescriptorName(path)) {
        // The caller's open file has no folder to put a new file in: it is
        // written in place.
        int fd = OpenToReplaceContent(path, mode);
        if (fd < 0) return false;
        bool ok = write(fd);
        return ::close(fd) == 0 && ok;
    }
    std::string part;
    int fd = -1;
    // A clash of 64 random bits means someone is placing names on purpose.
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
        // Up to four names are tried, and only EEXIST leads to another. O_EXCL with O_NOFOLLOW
        // never opens an existing name, including a link.
        if (!FreshName(path, part)) return false;
        fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = write(fd);
    ok = ::close(fd) == 0 && ok;
    // The rename happens only when both the write and the close succeeded. Any failure removes the
    // sibling. Because the sibling sits in the target's own folder, the rename stays within one
    // file system.
    ok = ok && std::rename(part.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(part.c_str());
    return ok;
}

std::string ReadFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    // An unreadable file leaves the line empty. getline already drops the '\n', and the loop then
    // trims '\r' and spaces.
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

std::string LowerExtension(const std::string& path) {
    std::size_t slash = path.rfind('/');
    std::size_t dot = path.rfind('.');
    // A dot before the last slash is in a folder name, so "/a.b/c" has no extension. "/a/.hidden"
    // gives "hidden" and "x." gives "".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

}  // namespace lumarrow
