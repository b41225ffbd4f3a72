#include "app/Config.h"

#include <cstdlib>

#include "server/AccessRules.h"
#include "torvane/common/IniFile.h"

namespace {

constexpr std::size_t kPortBufferSize = 20;
constexpr std::size_t kSettingBufferSize = 4096;

std::string ReadSetting(const std::string& key, const std::string& fallback,
                        const std::string& confPath, const char* section = "info") {
    return common::GetPrivateProfileString(section, key, fallback, kSettingBufferSize, confPath);
}

}  // namespace

std::vector<std::string> ReadAllowedFolders(const std::string& confPath) {
    return SplitList(ReadSetting("folders", "", confPath, "files"));
}

int ReadPort(const std::string& confPath) {
    std::string port =
        common::GetPrivateProfileString("info", "port", "39830", kPortBufferSize, confPath);
    return std::atoi(port.c_str());
}

ServerOptions ReadServerOptions(const std::string& confPath) {
    ServerOptions options;
    options.port = ReadPort(confPath);
    options.host = ReadSetting("host", "127.0.0.1", confPath);
    if (options.host.empty()) options.host = "127.0.0.1";
    options.origins = OriginPolicy::FromSetting(ReadSetting("origins", "", confPath));
    options.logFrames = std::atoi(ReadSetting("log_frames", "0", confPath).c_str()) != 0;
    options.hostnames = SplitList(ReadSetting("hostnames", "", confPath));
    options.uploadHosts = SplitList(ReadSetting("hosts", "", confPath, "upload"));
    return options;
}
