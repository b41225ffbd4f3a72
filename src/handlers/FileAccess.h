// Which files a page may have read or written through the device libraries,
// checked in the program before a library is called, so the rules hold with
// any libLumarrow.so. A file is checked where it really is and held open;
// the library gets a name that can only mean that open file, so nothing
// swapped in after the check (a link, another folder) is ever used.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "torvane/common/ImageHeader.h"

namespace handlers {

// How large the images a page names may be, so that one request cannot take
// the machine's memory: CreatePDF decodes every image of its list at once.
struct ImageLimits {
    std::uint64_t maxImagePixels = common::kDefaultMaxImagePixels;  // one image
    std::uint64_t pdfPixelBudget = 2'000'000'000;             // one PDF's images but JPEGs, decoded
    std::uint64_t pdfByteBudget = std::uint64_t{2048} << 20;  // one PDF's image files
    std::size_t pdfEntries = 500;                             // entries of one PDF
};

// What a path is used for.
enum class FileUse {
    ReadImage,     // Image2Base64, the images of CreatePDF: an image or a PDF
    WriteCapture,  // DoCapture: a .jpg, .jpeg, .png or .bmp file
    WritePdf,      // CreatePDF's output: a .pdf file
};

// A page's path after the checks: refused (Rule() says why) or open.
class CheckedFile {
  public:
    CheckedFile() = default;
    CheckedFile(CheckedFile&& other) noexcept;
    CheckedFile& operator=(CheckedFile&& other) noexcept;
    CheckedFile(const CheckedFile&) = delete;
    CheckedFile& operator=(const CheckedFile&) = delete;
    ~CheckedFile();

    // The rule the path breaks; empty when it may be used.
    const std::string& Rule() const { return rule_; }
    bool Allowed() const { return rule_.empty(); }

    // What the library is given: /proc/self/fd/N, N the file checked and
    // held open (read, or opened or made to be written). Opened again by
    // that name, it is that very file whatever happened to its name since.
    const std::string& LibraryName() const { return libraryName_; }

    // A file read: what its header says it is, and which file it is.
    const common::FileHeader& Header() const { return header_; }
    std::uint64_t Size() const { return size_; }
    dev_t Device() const { return device_; }
    ino_t Inode() const { return inode_; }

    // After a write. A new file the library wrote to gets its name now, all
    // at once (linked, never replacing what took the name meanwhile); one it
    // left empty never appears. Where a new file had to be made under its
    // name, it is removed again if left empty. Empty, or why what was
    // written could not be kept.
    std::string Finish();

  private:
    friend CheckedFile CheckFile(const std::string&, FileUse, const std::vector<std::string>&);
    static CheckedFile Refused(std::string rule);
    static CheckedFile OpenToRead(const std::string& path, const std::vector<std::string>& folders);
    static CheckedFile OpenToWrite(const std::string& path, FileUse use,
                                   const std::vector<std::string>& folders);

    std::string OpenTarget(FileUse use, bool sharedFolder);
    std::string LinkIfWritten();
    void RemoveIfLeftEmpty();

    std::string rule_;
    std::string libraryName_;
    int fd_ = -1;           // the file read, or the folder written into
    int fileFd_ = -1;       // the file written
    bool created_ = false;  // the file written was made by the check
    bool unnamed_ = false;  // ... without a name yet (O_TMPFILE)
    std::string leaf_;
    common::FileHeader header_;
    std::uint64_t size_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// A page's path as it is checked and handed on: without the double quotes
// around it that some pages send.
std::string PagePath(const std::string& text);

// Image2Base64's path: the page's path as given (after PagePath) when
// something by that name exists, so that a name with quotes (O'Brien.jpg)
// is found; else the path without any quote, as pages have long sent it.
std::string Image2Base64Path(const std::string& text);

// Checks `path` (a page's path, after PagePath) for `use`. `folders`, when not
// empty, are the only folders (absolute) that reads and writes may resolve
// into. A file read must be a regular file with one link, at most 64 MiB,
// starting as an image or PDF does, and no part of its real path may start
// with '.'; a file written must have its kind's extension, in an existing
// folder no part of whose real path starts with '.', and may replace only a
// file of its kind. A folder that other users may write to must have the
// sticky bit, and there only this user's files are replaced.
CheckedFile CheckFile(const std::string& path, FileUse use,
                      const std::vector<std::string>& folders);

// The rule `path` breaks, or empty when it may be used (CheckFile's rule).
std::string FileRuleBroken(const std::string& path, FileUse use,
                           const std::vector<std::string>& folders);

// Opens `absolute` (no "." or ".." parts) so that no symbolic link is followed
// on the way: openat2 with RESOLVE_NO_SYMLINKS, else one part at a time with
// O_NOFOLLOW (`walkOnly` forces the latter). -1 with errno on failure.
int OpenWithoutLinks(const std::string& absolute, int flags, bool walkOnly = false);

// Writes "refused <command> <path>: <rule>" to standard error.
void ReportRefusedFile(const char* command, const std::string& path, const std::string& rule);

}  // namespace handlers
