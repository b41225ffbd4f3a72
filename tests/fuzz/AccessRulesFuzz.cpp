// libFuzzer target for the rules that decide who may connect and where a
// capture may go: Origin, Host and upload destination texts.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/AccessRules.h"
#include "server/OriginPolicy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Three texts separated by newlines: a setting, a header or URL, an origin.
    std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t first = input.find('\n');
    std::size_t second = first == std::string::npos ? first : input.find('\n', first + 1);
    std::string setting = input.substr(0, first);
    std::string text =
        first == std::string::npos ? input : input.substr(first + 1, second - first - 1);
    std::string origin = second == std::string::npos ? std::string() : input.substr(second + 1);

    server::OriginPolicy policy = server::OriginPolicy::FromSetting(setting, 39830);
    bool originAllowed = policy.Allows(origin);
    if (origin.empty() && !originAllowed) __builtin_trap();  // programs send no Origin

    std::vector<std::string> names = server::SplitList(setting);
    bool hostAllowed = server::HostHeaderAllowed(text, 39830, "127.0.0.1", names);
    // A Host the rules allow is a bare name or address with a port at most.
    if (hostAllowed && text.find_first_of("@/?#") != std::string::npos) __builtin_trap();

    if (server::UploadAllowed(text, origin, names)) {
        // An upload the rules allow is http or https with a host.
        std::string scheme = text.substr(0, text.find("://"));
        for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if ((scheme != "http" && scheme != "https") || server::HostOfAuthority(text).empty())
            __builtin_trap();
    }
    return 0;
}
