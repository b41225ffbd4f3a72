// A stand-in for DYPFaceRecognition.so: records its calls and answers the
// score that the test's settings ($TORVANE_FACE_DOUBLE) give:
//   [trace] file=   [compare] score=
//   [compare] scores=   a comma-separated score for each call in turn (the
//                       last one repeats), in place of score
//   [compare] problem=  what DYPFaceLastProblem tells after a call that scored 0
#include <cstdio>
#include <cstdlib>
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

std::string g_lastProblem;

// The score of the call numbered `call` (from 0).
int ScoreOfCall(int call) {
    const std::string scores = Config().Get("compare", "scores", "");
    if (scores.empty()) return Config().GetInt("compare", "score", 800);
    std::size_t start = 0;
    for (int i = 0; i < call; ++i) {
        const std::size_t comma = scores.find(',', start);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return std::atoi(scores.c_str() + start);
}

}  // namespace

extern "C" {

int DYPFaceInit(void) {
    Trace("DYPFaceInit()");
    return 0;
}

int DYPFaceCompare(const char* photo, const char* capture) {
    Trace(std::string("DYPFaceCompare(\"") + photo + "\", \"" + capture + "\")");
    static int calls = 0;
    const int score = ScoreOfCall(calls++);
    g_lastProblem = score == 0 ? Config().Get("compare", "problem", "") : std::string();
    return score;
}

const char* DYPFaceLastProblem(void) { return g_lastProblem.c_str(); }

#ifndef FACE_DOUBLE_WITHOUT_UINIT
void DYPFaceUInit(void) { Trace("DYPFaceUInit()"); }
#endif

}  // extern "C"
