// A stand-in for DYPFaceRecognition.so: records its calls and answers the
// score that the test's settings ($TORVANE_FACE_DOUBLE) give:
//   [trace] file=   [compare] score=
#include <cstdio>
#include <string>

#include "DoubleConfig.h"
#include "torvane/devices/FaceRecognition.h"

namespace {

const DoubleConfig& Config() {
    static const DoubleConfig config("TORVANE_FACE_DOUBLE");
    return config;
}

void Trace(const std::string& line) {
    std::string path = Config().Get("trace", "file");
    if (path.empty()) return;
    if (std::FILE* f = std::fopen(path.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

}  // namespace

extern "C" {

int DYPFaceInit(void) {
    Trace("DYPFaceInit()");
    return 0;
}

int DYPFaceCompare(const char* photo, const char* capture) {
    Trace(std::string("DYPFaceCompare(\"") + photo + "\", \"" + capture + "\")");
    return Config().GetInt("compare", "score", 800);
}

#ifndef FACE_DOUBLE_WITHOUT_UINIT
void DYPFaceUInit(void) { Trace("DYPFaceUInit()"); }
#endif

}  // extern "C"
