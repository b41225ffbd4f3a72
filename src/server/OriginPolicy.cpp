#include "server/OriginPolicy.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "server/AccessRules.h"

namespace server {

namespace {

std::string Trim(const std::string& text) {
    std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

const char* DefaultPort(const std::string& scheme) {
    if (scheme == "http") return "80";
    if (scheme == "https") return "443";
    return nullptr;
}

void AddOnce(std::vector<std::string>& list, const std::string& entry) {
    if (!entry.empty() && std::find(list.begin(), list.end(), entry) == list.end())
        list.push_back(entry);
}

}  // namespace

std::string CanonicalOrigin(const std::string& origin) {
    std::size_t mark = origin.find("://");
    if (mark == std::string::npos) return Lower(origin);
    std::string scheme = Lower(origin.substr(0, mark));
    const char* defaultPort = DefaultPort(scheme);
    if (defaultPort == nullptr) return Lower(origin);
    std::string authority = origin.substr(mark + 3);
    // An origin is scheme://host[:port] and nothing else.
    if (authority.find_first_of("/?#@\\") != std::string::npos) return {};
    std::string port;
    std::string host = HostOfAuthority(authority, &port);
    if (host.empty()) return {};
    if (port.empty()) {
        if (authority.back() == ':') return {};
        port = defaultPort;
    }
    // "0080" is port 80.
    port.erase(0, std::min(port.find_first_not_of('0'), port.size() - 1));
    return scheme + "://" + host + ":" + port;
}

bool IsLoopbackHostName(const std::string& host) {
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 written as four decimal numbers.
    std::istringstream parts(host);
    std::string part;
    int count = 0;
    bool first127 = false;
    while (std::getline(parts, part, '.')) {
        if (part.empty() || part.size() > 3 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(part) > 255)
            return false;
        if (count == 0) first127 = part == "127";
        ++count;
    }
    return count == 4 && first127 && host.back() != '.';
}

OriginPolicy::OriginPolicy(int port) {
    for (const char* scheme : {"http", "https"})
        for (const char* host : {"127.0.0.1", "localhost", "[::1]"})
            allowed_.push_back(std::string(scheme) + "://" + host + ":" + std::to_string(port));
    ownPages_ = allowed_.size();
}

OriginPolicy OriginPolicy::Trusting(const HeldLoopback& held) const {
    OriginPolicy policy = *this;
    policy.allowed_.clear();
    for (std::size_t i = 0; i < allowed_.size(); ++i) {
        bool ownPage = i < ownPages_;
        if (ownPage && !held.HoldsName(HostOfAuthority(allowed_[i]))) continue;
        policy.allowed_.push_back(allowed_[i]);
    }
    policy.ownPages_ = ownPages_ - (allowed_.size() - policy.allowed_.size());
    return policy;
}

OriginPolicy OriginPolicy::FromSetting(const std::string& setting, int port) {
    OriginPolicy policy(port);
    std::istringstream entries(setting);
    std::string entry;
    while (std::getline(entries, entry, ',')) {
        entry = Trim(entry);
        while (!entry.empty() && entry.back() == '/') entry.pop_back();
        if (entry == "*")
            policy.any_ = true;
        else
            AddOnce(policy.allowed_, CanonicalOrigin(entry));
    }
    return policy;
}

bool OriginPolicy::Allows(const std::string& origin) const {
    if (origin.empty() || any_) return true;
    std::string canonical = CanonicalOrigin(origin);
    return !canonical.empty() &&
           std::find(allowed_.begin(), allowed_.end(), canonical) != allowed_.end();
}

}  // namespace server
