// The texts of the last CreatePDF request, written by the dispatcher and
// read by the PDF handler, both under ParamLock.
#pragma once

#include <mutex>
#include <string>

extern std::mutex ParamLock;
extern std::string PdfOutputPath;
extern std::string PdfImagePaths;
