#include "app/Config.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <iostream>

#include "server/AccessRules.h"
#include "torvane/common/IniFile.h"
#include "torvane/common/Log.h"

namespace app {

namespace {

const common::LogTopic kLog("app");

constexpr std::size_t kPortBufferSize = 20;
constexpr std::size_t kSettingBufferSize = 4096;

// GetPrivateProfileString over the two files: the user's key, if it has it.
std::string ReadSetting(const ConfFiles& files, const char* section, const std::string& key,
                        const std::string& fallback, std::size_t bufferSize = kSettingBufferSize) {
    return common::GetPrivateProfileString(section, key, fallback, bufferSize,
                                           ConfSourceOf(files, section, key));
}

std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return home;
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

}  // namespace

std::string UserConfPath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && *xdg == '/') return std::string(xdg) + "/torvane/conf.ini";
    std::string home = HomeFolder();
    if (home.empty()) return {};
    return home + "/.config/torvane/conf.ini";
}

ConfFiles ConfFilesFor(const std::string& programDir) {
    return ConfFiles{programDir + "/conf.ini", UserConfPath()};
}

std::string ConfSourceOf(const ConfFiles& files, const std::string& section,
                         const std::string& key) {
    if (!files.user.empty() && common::IniFile::Load(files.user).HasKey(section, key))
        return files.user;
    return files.program;
}

std::vector<std::string> ReadAllowedFolders(const ConfFiles& files) {
    return server::SplitList(ReadSetting(files, "files", "folders", ""));
}

handlers::ImageLimits ReadImageLimits(const ConfFiles& files) {
    handlers::ImageLimits limits;
    long long image = std::atoll(ReadSetting(files, "files", "max_megapixels", "120").c_str());
    long long pdf = std::atoll(ReadSetting(files, "files", "pdf_megapixels", "2000").c_str());
    if (image > 0) limits.maxImagePixels = static_cast<std::uint64_t>(image) * 1'000'000;
    if (pdf > 0) limits.pdfPixelBudget = static_cast<std::uint64_t>(pdf) * 1'000'000;
    long long mib = std::atoll(ReadSetting(files, "files", "pdf_megabytes", "2048").c_str());
    if (mib > 0) limits.pdfByteBudget = static_cast<std::uint64_t>(mib) << 20;
    return limits;
}

std::vector<std::string> ReadAllowedFolders(const std::string& confPath) {
    return ReadAllowedFolders(ConfFiles{confPath, {}});
}

int ReadPort(const ConfFiles& files) {
    std::string port = ReadSetting(files, "info", "port", "39830", kPortBufferSize);
    return std::atoi(port.c_str());
}

int ReadPort(const std::string& confPath) { return ReadPort(ConfFiles{confPath, {}}); }

server::ServerOptions ReadServerOptions(const ConfFiles& files) {
    server::ServerOptions options;
    options.port = ReadPort(files);
    options.host = ReadSetting(files, "info", "host", "127.0.0.1");
    if (options.host.empty()) options.host = "127.0.0.1";
    options.origins =
        server::OriginPolicy::FromSetting(ReadSetting(files, "info", "origins", ""), options.port);
    options.logFrames = std::atoi(ReadSetting(files, "info", "log_frames", "0").c_str()) != 0;
    options.hostnames = server::SplitList(ReadSetting(files, "info", "hostnames", ""));
    options.uploadHosts = server::SplitList(ReadSetting(files, "upload", "hosts", ""));
    long long queueMiB = std::atoll(ReadSetting(files, "info", "send_queue_mb", "512").c_str());
    if (queueMiB > 0) options.sendQueueLimit = static_cast<std::size_t>(queueMiB) << 20;
    return options;
}

server::ServerOptions ReadServerOptions(const std::string& confPath) {
    return ReadServerOptions(ConfFiles{confPath, {}});
}

bool ParseHotKey(const std::string& text, platform::HotKey* key) {
    std::string word;
    std::vector<std::string> parts;
    for (char c : text + "+") {
        if (c == '+') {
            parts.push_back(word);
            word.clear();
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
            word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    platform::HotKey parsed;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string& part = parts[i];
        bool* held = part == "CTRL" || part == "CONTROL" ? &parsed.control
                     : part == "SHIFT"                   ? &parsed.shift
                     : part == "ALT"                     ? &parsed.alt
                     : part == "SUPER" || part == "WIN"  ? &parsed.super
                                                         : nullptr;
        if (held == nullptr || *held) return false;
        *held = true;
    }
    // The key by its keysym name: letters are named in lower case.
    const std::string& last = parts.back();
    if (last.size() == 1 && std::isalnum(static_cast<unsigned char>(last[0]))) {
        parsed.keyName =
            std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(last[0]))));
    } else if (last.size() >= 2 && last.size() <= 3 && last[0] == 'F' &&
               std::isdigit(static_cast<unsigned char>(last[1])) &&
               (last.size() == 2 || std::isdigit(static_cast<unsigned char>(last[2])))) {
        int number = std::atoi(last.c_str() + 1);
        if (number < 1 || number > 12) return false;
        parsed.keyName = "F" + std::to_string(number);
    } else {
        return false;
    }
    // A global key without a modifier would take the key from every program.
    if (!parsed.control && !parsed.shift && !parsed.alt && !parsed.super) return false;
    *key = parsed;
    return true;
}

platform::HotKey ReadHotKey(const ConfFiles& files) {
    constexpr char kDefault[] = "Ctrl+Shift+V";
    platform::HotKey key;
    std::string text = ReadSetting(files, "info", "hotkey", kDefault);
    if (ParseHotKey(text, &key)) return key;
    common::Log(kLog) << "torvane: [info] hotkey=" << text << " is not a key; " << kDefault
                      << " instead";
    ParseHotKey(kDefault, &key);
    return key;
}

}  // namespace app
