#include "server/AccessRules.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "server/OriginPolicy.h"

namespace server {

namespace {

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Trim(const std::string& text) {
    std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool IsNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool IsDigits(const std::string& text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "scheme://rest" -> rest, with `scheme` set; the text itself without "://".
std::string AfterScheme(const std::string& text, std::string& scheme) {
    std::size_t mark = text.find("://");
    if (mark == std::string::npos) return text;
    scheme = Lower(text.substr(0, mark));
    return text.substr(mark + 3);
}

}  // namespace

bool HeldLoopback::HoldsName(const std::string& host) const {
    if (host == "127.0.0.1") return v4;
    if (host == "[::1]") return v6;
    if (host == "localhost") return v4 && v6;
    return false;
}

std::vector<std::string> SplitList(const std::string& setting) {
    std::vector<std::string> entries;
    std::istringstream stream(setting);
    std::string entry;
    while (std::getline(stream, entry, ',')) {
        entry = Trim(entry);
        if (!entry.empty()) entries.push_back(entry);
    }
    return entries;
}

std::string HostOfAuthority(const std::string& text, std::string* port) {
    std::string scheme;
    std::string rest = AfterScheme(text, scheme);
    // The authority ends where the path, query or fragment begins.
    std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    // Parsers disagree on which '@' ends the user part: more than one is refused.
    std::size_t at = authority.find('@');
    if (at != std::string::npos) {
        if (authority.find('@', at + 1) != std::string::npos) return {};
        authority = authority.substr(at + 1);
    }
    std::string host, portText;
    if (!authority.empty() && authority[0] == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string::npos) return {};
        host = authority.substr(0, close + 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return {};
            portText = after.substr(1);
        }
        bool valid =
            host.size() > 2 && std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
            });
        if (!valid) return {};
    } else {
        std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) portText = authority.substr(colon + 1);
        if (host.empty() || !std::all_of(host.begin(), host.end(), IsNameChar)) return {};
    }
    if (!portText.empty() && !IsDigits(portText)) return {};
    if (port != nullptr) *port = portText;
    return Lower(host);
}

bool HostHeaderAllowed(const std::string& hostHeader, int port, const std::string& listenHost,
                       const std::vector<std::string>& extraNames) {
    // A Host header is a bare name or address with an optional port.
    if (hostHeader.find_first_of("@/?#") != std::string::npos) return false;
    std::string portText;
    std::string host = HostOfAuthority(Trim(hostHeader), &portText);
    if (host.empty()) return false;
    if (!portText.empty() && std::stoi(portText) != port) return false;
    std::vector<std::string> names = {"127.0.0.1", "localhost", "[::1]"};
    std::string listen = Lower(listenHost);
    if (listen.find(':') != std::string::npos && listen[0] != '[') listen = "[" + listen + "]";
    names.push_back(listen);
    for (const std::string& name : extraNames) names.push_back(Lower(name));
    return std::find(names.begin(), names.end(), host) != names.end();
}

bool UploadAllowed(const std::string& url, const std::string& origin,
                   const std::vector<std::string>& allowedHosts, const HeldLoopback& held) {
    std::string scheme;
    AfterScheme(url, scheme);
    if (scheme != "http" && scheme != "https") return false;
    // Blanks and control characters make URL parsers disagree about the host.
    if (std::any_of(url.begin(), url.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }))
        return false;
    std::string port;
    std::string host = HostOfAuthority(url, &port);
    if (host.empty()) return false;
    if (origin.empty()) return true;
    for (const std::string& allowed : allowedHosts)
        if (allowed == "*" || Lower(allowed) == host) return true;
    std::string page = CanonicalOrigin(origin);
    if (page.empty() || HostOfAuthority(page) != host) return false;
    // Any local user can listen on a loopback port: there the page's own
    // host is its own port too. Intranet pages may use another port of theirs.
    if (!IsLoopbackHostName(host)) return true;
    if (port.empty()) port = scheme == "https" ? "443" : "80";
    port.erase(0, std::min(port.find_first_not_of('0'), port.size() - 1));
    std::string pagePort;
    HostOfAuthority(page, &pagePort);
    if (pagePort != port) return false;
    return port != std::to_string(held.port) || held.HoldsName(host);
}

}  // namespace server
