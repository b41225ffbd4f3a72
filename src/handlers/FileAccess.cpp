#include "handlers/FileAccess.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "torvane/common/Folders.h"

namespace {

constexpr off_t kMaxReadSize = 64 * 1024 * 1024;

struct Magic {
    std::size_t offset;
    const char* bytes;
    std::size_t size;
};

// The first bytes of the image formats the library reads, and of PDF.
constexpr Magic kImageMagic[] = {
    {0, "\xFF\xD8\xFF", 3},       // JPEG
    {0, "\x89PNG\r\n\x1A\n", 8},  // PNG
    {0, "BM", 2},                 // BMP
    {0, "GIF87a", 6},
    {0, "GIF89a", 6},  // GIF
    {0, "II*\0", 4},
    {0, "MM\0*", 4},  // TIFF
};
constexpr Magic kPdfMagic = {0, "%PDF-", 5};

bool HasMagic(const unsigned char* head, std::size_t size, const Magic& magic) {
    return size >= magic.offset + magic.size &&
           std::memcmp(head + magic.offset, magic.bytes, magic.size) == 0;
}

// What the first bytes of a file say it is.
struct Content {
    bool image = false;
    bool pdf = false;
};

Content ReadContent(const std::string& path) {
    Content content;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return content;
    unsigned char head[16] = {};
    ssize_t got = read(fd, head, sizeof head);
    close(fd);
    if (got <= 0) return content;
    auto size = static_cast<std::size_t>(got);
    for (const Magic& magic : kImageMagic) content.image |= HasMagic(head, size, magic);
    // WebP: "RIFF", a size, "WEBP".
    content.image |=
        size >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0;
    content.pdf = HasMagic(head, size, kPdfMagic);
    return content;
}

std::string Resolved(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

// A folder on the way whose name starts with '.' (~/.ssh, ~/.config, ...).
bool InHiddenFolder(const std::string& resolvedFolder) {
    std::size_t pos = 0;
    while ((pos = resolvedFolder.find("/.", pos)) != std::string::npos) {
        std::size_t end = resolvedFolder.find('/', pos + 1);
        std::string part = resolvedFolder.substr(pos + 1, end - pos - 1);
        if (part != "." && part != "..") return true;
        pos += 2;
    }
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

bool HasWriteExtension(const std::string& path, FileUse use) {
    if (use == FileUse::WritePdf) return EndsWithNoCase(path, ".pdf");
    for (const char* extension : {".jpg", ".jpeg", ".png", ".bmp"})
        if (EndsWithNoCase(path, extension)) return true;
    return false;
}

std::string ReadRuleBroken(const std::string& path, const std::vector<std::string>& folders) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return {};  // names no file: the library reports it
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    if (info.st_size > kMaxReadSize) return "larger than 64 MiB";
    std::string resolved = Resolved(path);
    if (resolved.empty()) return "cannot be resolved";
    if (InHiddenFolder(common::DirectoryOf(resolved))) return "inside a hidden folder";
    if (!InsideOneOf(resolved, folders)) return "outside the allowed folders";
    Content content = ReadContent(resolved);
    if (!content.image && !content.pdf) return "not an image or PDF";
    return {};
}

std::string WriteRuleBroken(const std::string& path, FileUse use,
                            const std::vector<std::string>& folders) {
    if (!HasWriteExtension(path, use))
        return use == FileUse::WritePdf ? "not a .pdf name"
                                        : "not a .jpg, .jpeg, .png or .bmp name";
    std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    if (folder.empty()) folder = "/";
    struct stat info;
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return "no such folder";
    std::string resolvedFolder = Resolved(folder);
    if (resolvedFolder.empty()) return "no such folder";
    if (InHiddenFolder(resolvedFolder)) return "inside a hidden folder";
    if (!InsideOneOf(resolvedFolder, folders)) return "outside the allowed folders";
    if (lstat(path.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode)) return "a symbolic link";
        if (!S_ISREG(info.st_mode)) return "not a regular file";
        Content content = ReadContent(path);
        if (use == FileUse::WritePdf && !content.pdf) return "an existing file that is not a PDF";
        if (use == FileUse::WriteCapture && !content.image)
            return "an existing file that is not an image";
    }
    return {};
}

}  // namespace

std::string FileRuleBroken(const std::string& path, FileUse use,
                           const std::vector<std::string>& folders) {
    if (path.empty()) return use == FileUse::ReadImage ? std::string() : "no file name";
    return use == FileUse::ReadImage ? ReadRuleBroken(path, folders)
                                     : WriteRuleBroken(path, use, folders);
}

void ReportRefusedFile(const char* command, const std::string& path, const std::string& rule) {
    std::cerr << "refused " << command << " \"" << path << "\": " << rule << std::endl;
}
