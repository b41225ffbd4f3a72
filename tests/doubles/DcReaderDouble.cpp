// A stand-in for DC_Reader.so: records its calls and writes the texts that
// the test's settings ($DC_READER_DOUBLE) give:
//   [trace] file=   [texts] iReadSIEF05= ... (<fill> writes 260 bytes, no zero)
#include <cstdio>
#include <cstring>
#include <string>

#include "DoubleConfig.h"
#include "torvane/devices/DcReader.h"

namespace {

const DoubleConfig& Config() {
    static const DoubleConfig config("DC_READER_DOUBLE");
    return config;
}

int Answer(const char* function, char* buffer) {
    std::string path = Config().Get("trace", "file");
    if (!path.empty()) {
        if (std::FILE* f = std::fopen(path.c_str(), "a")) {
            std::fprintf(f, "%s(buffer)\n", function);
            std::fclose(f);
        }
    }
    if (Config().Get("texts", function) == "<fill>") {
        std::memset(buffer, 'x', DC_READER_BUFFER_SIZE);
        return 0;
    }
    std::string text = Config().Text("texts", function);
    std::strncpy(buffer, text.c_str(), DC_READER_BUFFER_SIZE - 1);
    return 0;
}

}  // namespace

extern "C" {

int iReadSIEF05(char* buffer) { return Answer("iReadSIEF05", buffer); }
int iReadSIEF06(char* buffer) { return Answer("iReadSIEF06", buffer); }
int iVerifyPin(char* buffer) { return Answer("iVerifyPin", buffer); }
#ifndef DC_READER_DOUBLE_WITHOUT_CHANGE_PIN
int iChangePIN(char* buffer) { return Answer("iChangePIN", buffer); }
#endif

}  // extern "C"
