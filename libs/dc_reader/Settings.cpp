#include "Settings.h"

#include <dlfcn.h>

#include <cstdlib>

#include "torvane/common/IniFile.h"

namespace dcr {
namespace {

std::string LibraryDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&LibraryDirectory), &info) == 0 || !info.dli_fname)
        return ".";
    std::string path = info.dli_fname;
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string Pick(const common::IniFile& ini, const char* env, const char* section, const char* key,
                 const std::string& fallback) {
    if (const char* value = std::getenv(env); value && *value) return value;
    return ini.Get(section, key, fallback);
}

long Number(const std::string& text, long fallback, long low, long high) {
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0') return fallback;
    return value < low ? low : value > high ? high : value;
}

}  // namespace

Settings Settings::Load() {
    Settings settings;
    std::string path;
    if (const char* value = std::getenv("DC_READER_CONFIG"); value && *value)
        path = value;
    else
        path = LibraryDirectory() + "/DC_Reader.ini";
    common::IniFile ini = common::IniFile::Load(path, common::IniFile::Options{true});

    // Seconds; a fraction allows tests to keep waits short.
    std::string wait = Pick(ini, "DC_READER_CARD_WAIT", "card", "wait", "");
    if (!wait.empty()) {
        char* end = nullptr;
        double seconds = std::strtod(wait.c_str(), &end);
        if (*end == '\0' && seconds >= 0 && seconds <= 600)
            settings.cardWait = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    }
    settings.pinTimeoutSeconds = static_cast<int>(
        Number(Pick(ini, "DC_READER_PIN_TIMEOUT", "pin", "timeout", ""), 60, 1, 255));
    settings.pinentry = Pick(ini, "DC_READER_PINENTRY", "pin", "pinentry", "pinentry");
    std::string pinPad = Pick(ini, "DC_READER_PINPAD", "pin", "pinpad", "1");
    settings.usePinPad = !(pinPad == "0" || pinPad == "no" || pinPad == "off");
    return settings;
}

}  // namespace dcr
