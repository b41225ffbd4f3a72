#include "server/OriginPolicy.h"

#include <strings.h>

#include <algorithm>
#include <sstream>

namespace {

std::string Trim(const std::string& text) {
    std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() &&
           strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

bool IsPortSuffix(const std::string& text) {
    return text.size() >= 2 && text[0] == ':' &&
           std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An origin is scheme://host[:port]; the entry names scheme and host, and a
// port only if it must match exactly.
bool Matches(const std::string& entry, const std::string& origin) {
    if (!StartsWithNoCase(origin, entry)) return false;
    std::string rest = origin.substr(entry.size());
    if (rest.empty()) return true;
    bool entryHasPort =
        entry.find(':', entry.find("://") + 3) != std::string::npos && entry.back() != ']';
    return !entryHasPort && IsPortSuffix(rest);
}

}  // namespace

OriginPolicy::OriginPolicy()
    : allowed_{"http://localhost",  "http://127.0.0.1",  "http://[::1]",
               "https://localhost", "https://127.0.0.1", "https://[::1]"} {}

OriginPolicy OriginPolicy::FromSetting(const std::string& setting) {
    OriginPolicy policy;
    if (Trim(setting).empty()) return policy;
    policy.allowed_.clear();
    std::istringstream entries(setting);
    std::string entry;
    while (std::getline(entries, entry, ',')) {
        entry = Trim(entry);
        while (!entry.empty() && entry.back() == '/') entry.pop_back();
        if (entry == "*")
            policy.any_ = true;
        else if (!entry.empty())
            policy.allowed_.push_back(entry);
    }
    return policy;
}

bool OriginPolicy::Allows(const std::string& origin) const {
    if (origin.empty() || any_) return true;
    return std::any_of(allowed_.begin(), allowed_.end(),
                       [&](const std::string& entry) { return Matches(entry, origin); });
}
