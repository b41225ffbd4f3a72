// Which files a page may have read or written through the camera library.
// Checked in the program, before the library is called, so the rules hold
// with any libLumarrow.so.
#pragma once

#include <string>
#include <vector>

// What a path is used for.
enum class FileUse {
    ReadImage,     // Image2Base64, the images of CreatePDF: an image or a PDF
    WriteCapture,  // DoCapture: a .jpg, .jpeg, .png or .bmp file
    WritePdf,      // CreatePDF's output: a .pdf file
};

// The rule `path` breaks, or empty when it may be used. `folders`, when not
// empty, are the only folders (absolute) that reads and writes may resolve
// into. A read of a path that names no file at all is allowed: there is
// nothing to protect and the library reports it.
std::string FileRuleBroken(const std::string& path, FileUse use,
                           const std::vector<std::string>& folders);

// Writes "refused <command> <path>: <rule>" to standard error.
void ReportRefusedFile(const char* command, const std::string& path, const std::string& rule);
