#include "app/BrowserPolicy.h"

#include <algorithm>
#include <cstdio>

namespace app {

namespace {

constexpr const char* kChromiumFolders[] = {
    "/etc/chromium/policies/managed/",
    "/etc/opt/chrome/policies/managed/",
    "/etc/opt/edge/policies/managed/",
};
constexpr char kFirefoxFile[] = "/etc/firefox/policies/policies.json";

// The host of scheme://host[:port]; empty for anything else.
std::string HostOf(const std::string& origin) {
    std::size_t separator = origin.find("://");
    if (separator == std::string::npos || separator == 0) return {};
    std::string rest = origin.substr(separator + 3);
    if (!rest.empty() && rest[0] == '[') {
        std::size_t close = rest.find(']');
        return close == std::string::npos ? std::string{} : rest.substr(0, close + 1);
    }
    return rest.substr(0, rest.find_first_of(":/"));
}

bool HasPort(const std::string& origin) {
    std::string host = HostOf(origin);
    std::size_t after = origin.find("://") + 3 + host.size();
    return after < origin.size() && origin[after] == ':';
}

std::string JsonString(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

void WriteJsonList(const std::vector<std::string>& items, const std::string& indent,
                   std::ostream& out) {
    out << "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        out << (i ? ",\n" : "\n") << indent << "  " << JsonString(items[i]);
    out << (items.empty() ? "]" : "\n" + indent + "]");
}

}  // namespace

std::vector<std::string> ChromiumUrlPatterns(const server::OriginPolicy& origins) {
    if (origins.AllowsEvery()) return {"*"};
    std::vector<std::string> patterns;
    // The service's own pages are on the loopback address like the service:
    // the browsers' local-network rules do not stop them.
    for (const std::string& origin : origins.Listed()) {
        if (HostOf(origin).empty()) continue;
        std::string pattern = HasPort(origin) ? origin : origin + ":*";
        if (std::find(patterns.begin(), patterns.end(), pattern) == patterns.end())
            patterns.push_back(pattern);
    }
    return patterns;
}

std::vector<std::string> FirefoxSkipDomains(const server::OriginPolicy& origins) {
    std::vector<std::string> hosts;
    if (origins.AllowsEvery()) return hosts;
    for (const std::string& origin : origins.Listed()) {
        std::string host = HostOf(origin);
        if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end())
            hosts.push_back(host);
    }
    return hosts;
}

void WriteBrowserPolicies(const server::ServerOptions& options, std::ostream& out) {
    out << "# Pages of the origins allowed in conf.ini may reach the service at ws://"
        << options.host << ":" << options.port << "/\n"
        << "# from browsers that restrict local-network access, once these policies\n"
        << "# are in place. Each file is read at the browser's next start.\n\n";

    out << "# Chromium, Google Chrome and Microsoft Edge: save as torvane.json in\n";
    for (const char* folder : kChromiumFolders) out << "#   " << folder << "\n";
    out << "{\n  \"LocalNetworkAccessAllowedForUrls\": ";
    WriteJsonList(ChromiumUrlPatterns(options.origins), "  ", out);
    out << "\n}\n\n";

    out << "# Firefox: merge into " << kFirefoxFile << "\n";
    std::vector<std::string> domains = FirefoxSkipDomains(options.origins);
    if (domains.empty()) {
        out << "# (origins=* names no site: list the sites in origins= to get Firefox's list)\n";
        return;
    }
    out << "{\n  \"policies\": {\n    \"LocalNetworkAccess\": {\n      \"SkipDomains\": ";
    WriteJsonList(domains, "      ", out);
    out << "\n    }\n  }\n}\n";
}

}  // namespace app
