#include "handlers/FileAccess.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "torvane/common/Cp936.h"
#include "torvane/common/LogText.h"

namespace handlers {

namespace {

constexpr off_t kMaxReadSize = 64 * 1024 * 1024;
constexpr char kFdFolder[] = "/proc/self/fd/";

std::string Resolved(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

// The parts of a path, split at '/' byte by byte: the bytes are the file
// system's (UTF-8), and no byte of a UTF-8 character is ever '/'.
std::vector<std::string> PartsOf(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// A part of a real path whose name starts with '.' (~/.ssh, ~/.config, ...).
bool HasHiddenPart(const std::string& resolved) {
    for (const std::string& part : PartsOf(resolved))
        if (part[0] == '.') return true;
    return false;
}

bool InsideOneOf(const std::string& resolved, const std::vector<std::string>& folders) {
    if (folders.empty()) return true;
    for (const std::string& folder : folders) {
        std::string root = Resolved(folder);
        if (root.empty()) continue;
        if (root == "/") return true;
        if (resolved == root || resolved.compare(0, root.size() + 1, root + "/") == 0) return true;
    }
    return false;
}

bool EndsWithNoCase(const std::string& text, const char* suffix) {
    std::size_t size = std::strlen(suffix);
    return text.size() > size && strcasecmp(text.c_str() + text.size() - size, suffix) == 0;
}

bool HasWriteExtension(const std::string& name, FileUse use) {
    if (use == FileUse::WritePdf) return EndsWithNoCase(name, ".pdf");
    for (const char* extension : {".jpg", ".jpeg", ".png", ".bmp"})
        if (EndsWithNoCase(name, extension)) return true;
    return false;
}

common::FileHeader ProbeOpenFile(int fd, off_t size) {
    common::ReadAt read = [fd](std::uint64_t offset, unsigned char* out, std::size_t count) {
        std::size_t done = 0;
        while (done < count) {
            ssize_t n = pread(fd, out + done, count - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    };
    return common::ProbeFile(read, static_cast<std::uint64_t>(size));
}

// Whether users other than this one may change what a folder holds.
bool SharedFolder(const struct stat& folder) {
    return folder.st_uid != geteuid() || (folder.st_mode & S_IWOTH) != 0 ||
           ((folder.st_mode & S_IWGRP) != 0 && folder.st_gid != getegid());
}

int OpenByWalking(const std::string& absolute, int flags) {
    std::vector<std::string> parts = PartsOf(absolute);
    int dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parts.empty()) {
        if (dir >= 0 && (flags & O_PATH) == 0) {
            int fd = openat(dir, ".", flags | O_CLOEXEC);
            close(dir);
            return fd;
        }
        return dir;
    }
    for (std::size_t i = 0; dir >= 0 && i < parts.size(); ++i) {
        bool last = i + 1 == parts.size();
        int next = openat(
            dir, parts[i].c_str(),
            last ? flags | O_NOFOLLOW | O_CLOEXEC : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int saved = errno;
        close(dir);
        errno = saved;
        dir = next;
    }
    return dir;
}

}  // namespace

int OpenWithoutLinks(const std::string& absolute, int flags, bool walkOnly) {
    if (!walkOnly) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long fd = syscall(SYS_openat2, AT_FDCWD, absolute.c_str(), &how, sizeof how);
        // Kernels before 5.6, or a filter that forbids the call: walk instead.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    }
    return OpenByWalking(absolute, flags);
}

CheckedFile::CheckedFile(CheckedFile&& other) noexcept { *this = std::move(other); }

CheckedFile& CheckedFile::operator=(CheckedFile&& other) noexcept {
    if (this != &other) {
        this->~CheckedFile();
        rule_ = std::move(other.rule_);
        libraryName_ = std::move(other.libraryName_);
        leaf_ = std::move(other.leaf_);
        header_ = other.header_;
        size_ = other.size_;
        device_ = other.device_;
        inode_ = other.inode_;
        fd_ = other.fd_;
        fileFd_ = other.fileFd_;
        created_ = other.created_;
        unnamed_ = other.unnamed_;
        other.fd_ = other.fileFd_ = -1;
    }
    return *this;
}

CheckedFile::~CheckedFile() {
    if (fileFd_ >= 0) close(fileFd_);
    if (fd_ >= 0) close(fd_);
    fd_ = fileFd_ = -1;
}

std::string CheckedFile::Finish() {
    if (unnamed_) {
        unnamed_ = false;
        return LinkIfWritten();
    }
    if (created_) {
        created_ = false;
        RemoveIfLeftEmpty();
    }
    return "";
}

std::string CheckedFile::LinkIfWritten() {
    struct stat made;
    if (fstat(fileFd_, &made) != 0 || made.st_size == 0) return "";
    // linkat never replaces: a name someone took meanwhile stays theirs.
    std::string self = kFdFolder + std::to_string(fileFd_);
    if (linkat(AT_FDCWD, self.c_str(), fd_, leaf_.c_str(), AT_SYMLINK_FOLLOW) == 0) return "";
    return errno == EEXIST ? "its name was taken while it was written"
                           : std::string("cannot be named: ") + std::strerror(errno);
}

void CheckedFile::RemoveIfLeftEmpty() {
    struct stat made, now;
    // Only the very file made here, if it is still empty and still there.
    if (fstat(fileFd_, &made) == 0 && made.st_size == 0 &&
        fstatat(fd_, leaf_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == made.st_dev &&
        now.st_ino == made.st_ino)
        unlinkat(fd_, leaf_.c_str(), 0);
}

CheckedFile CheckedFile::Refused(std::string rule) {
    CheckedFile refused;
    refused.rule_ = std::move(rule);
    return refused;
}

CheckedFile CheckFile(const std::string& path, FileUse use,
                      const std::vector<std::string>& folders) {
    if (path.empty()) return CheckedFile::Refused("no file name");
    return use == FileUse::ReadImage ? CheckedFile::OpenToRead(path, folders)
                                     : CheckedFile::OpenToWrite(path, use, folders);
}

// Checks the real path, opens it without following links, and checks what
// was opened.
CheckedFile CheckedFile::OpenToRead(const std::string& path,
                                    const std::vector<std::string>& folders) {
    std::string resolved = Resolved(path);
    if (resolved.empty())
        return Refused(errno == ENOENT || errno == ENOTDIR ? "no such file" : "cannot be resolved");
    std::size_t slash = resolved.rfind('/');
    if (HasHiddenPart(resolved.substr(0, slash))) return Refused("inside a hidden folder");
    if (resolved[slash + 1] == '.') return Refused("a hidden file");
    if (!InsideOneOf(resolved, folders)) return Refused("outside the allowed folders");
    CheckedFile file;
    file.fd_ = OpenWithoutLinks(resolved, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (file.fd_ < 0) return Refused("changed while it was checked");
    struct stat info;
    if (fstat(file.fd_, &info) != 0 || !S_ISREG(info.st_mode)) return Refused("not a regular file");
    if (info.st_nlink != 1) return Refused("a file with other links");
    if (info.st_size > kMaxReadSize) return Refused("larger than 64 MiB");
    file.header_ = ProbeOpenFile(file.fd_, info.st_size);
    if (file.header_.kind == common::FileKind::kNone) return Refused("not an image or PDF");
    file.size_ = static_cast<std::uint64_t>(info.st_size);
    file.device_ = info.st_dev;
    file.inode_ = info.st_ino;
    file.libraryName_ = kFdFolder + std::to_string(file.fd_);
    return file;
}

// Checks the real folder, opens it without following links, and opens or
// makes the file inside it through that folder. The library writes through
// the open file, so a name renamed or replaced after the check changes
// nothing.
CheckedFile CheckedFile::OpenToWrite(const std::string& path, FileUse use,
                                     const std::vector<std::string>& folders) {
    std::size_t slash = path.rfind('/');
    std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    if (folder.empty()) folder = "/";
    if (leaf.empty()) return Refused("no file name");
    if (!HasWriteExtension(leaf, use))
        return Refused(use == FileUse::WritePdf ? "not a .pdf name"
                                                : "not a .jpg, .jpeg, .png or .bmp name");
    if (leaf[0] == '.') return Refused("a hidden file");
    std::string resolvedFolder = Resolved(folder);
    if (resolvedFolder.empty()) return Refused("no such folder");
    if (HasHiddenPart(resolvedFolder)) return Refused("inside a hidden folder");
    if (!InsideOneOf(resolvedFolder, folders)) return Refused("outside the allowed folders");

    CheckedFile file;
    file.fd_ = OpenWithoutLinks(resolvedFolder, O_PATH | O_DIRECTORY);
    struct stat folderInfo;
    if (file.fd_ < 0 || fstat(file.fd_, &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode))
        return Refused("no such folder");
    bool shared = SharedFolder(folderInfo);
    // Without the sticky bit, anyone who may write to the folder may also
    // rename or remove this user's files in it.
    if (shared && (folderInfo.st_mode & S_ISVTX) == 0)
        return Refused("a folder others may write to without the sticky bit");
    file.leaf_ = leaf;
    std::string rule = file.OpenTarget(use, shared);
    if (!rule.empty()) return Refused(rule);
    file.libraryName_ = kFdFolder + std::to_string(file.fileFd_);
    return file;
}

// Opens the existing file at leaf_ in the folder, if it is one that may be
// replaced, else makes it new (never taking over a name that appeared
// meanwhile). The rule broken, or empty.
std::string CheckedFile::OpenTarget(FileUse use, bool sharedFolder) {
    struct stat info;
    if (fstatat(fd_, leaf_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        // Made without a name and linked under it once written (Finish), so
        // nobody sees it empty or half written; where the file system cannot
        // do that, made under its name at once.
        fileFd_ = openat(fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fileFd_ >= 0) {
            unnamed_ = true;
            return "";
        }
        fileFd_ =
            openat(fd_, leaf_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        created_ = fileFd_ >= 0;
        return created_ ? "" : "changed while it was checked";
    }
    if (S_ISLNK(info.st_mode)) return "a symbolic link";
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    fileFd_ = openat(fd_, leaf_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fileFd_ < 0) return "an existing file that cannot be opened to write";
    // What was opened is checked, not what the name showed a moment before.
    if (fstat(fileFd_, &info) != 0 || !S_ISREG(info.st_mode)) return "not a regular file";
    if (info.st_nlink != 1) return "a file with other links";
    if (sharedFolder && info.st_uid != geteuid())
        return "another user's file in a folder others may write to";
    common::FileHeader header = ProbeOpenFile(fileFd_, info.st_size);
    if (use == FileUse::WritePdf && header.kind != common::FileKind::kPdf)
        return "an existing file that is not a PDF";
    if (use == FileUse::WriteCapture && !header.IsImage())
        return "an existing file that is not an image";
    return "";
}

std::string PagePath(const std::string& text) { return common::WithoutSurroundingQuotes(text); }

std::string Image2Base64Path(const std::string& text) {
    std::string given = PagePath(text);
    struct stat info;
    if (lstat(given.c_str(), &info) == 0) return given;
    return PagePath(common::Cp936RemoveChars(text.c_str(), "\"'"));
}

std::string FileRuleBroken(const std::string& path, FileUse use,
                           const std::vector<std::string>& folders) {
    CheckedFile file = CheckFile(path, use, folders);
    file.Finish();
    return file.Rule();
}

void ReportRefusedFile(const char* command, const std::string& path, const std::string& rule) {
    // Without a topic, as one write: tools count these lines by their start.
    std::cerr << ("refused " + std::string(command) + " \"" + common::LogSafe(path) +
                  "\": " + rule + "\n")
              << std::flush;
}

}  // namespace handlers
