#include "server/PdfParams.h"

std::mutex ParamLock;
std::string PdfOutputPath;
std::string PdfImagePaths;
