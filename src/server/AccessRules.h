// Which handshakes and uploads the server allows, apart from the Origin list
// (OriginPolicy): the Host a browser names, and where a capture may be
// uploaded. Pure functions of their texts, so they can be tested and fuzzed.
#pragma once

#include <string>
#include <vector>

namespace server {

// The loopback addresses this service holds on its own port. Another user may
// listen on an address of the port that the service does not hold, so a
// loopback name is the service's own only while it holds every address the
// name stands for: 127.0.0.1, [::1], and both for localhost (browsers try
// ::1 first).
struct HeldLoopback {
    int port = -1;  // -1: no port to check
    bool v4 = false;
    bool v6 = false;
    // Whether `host` (lower case, IPv6 in brackets) names only held addresses.
    bool HoldsName(const std::string& host) const;
};

// The host of "host[:port]", "[v6]:port" or "scheme://[user@]host[:port]/...",
// in lower case, with the brackets of an IPv6 address; empty when the text
// does not parse as such. `port` gets the port text (empty when none).
std::string HostOfAuthority(const std::string& authority, std::string* port = nullptr);

// The Host header of a handshake names this machine: 127.0.0.1, localhost,
// [::1], `listenHost` or one of `extraNames`, with our port or none. Guards
// against pages whose own name was made to point at 127.0.0.1.
bool HostHeaderAllowed(const std::string& hostHeader, int port, const std::string& listenHost,
                       const std::vector<std::string>& extraNames);

// Where Cap2HttpServer may send a capture: an http or https URL whose host is
// the requesting page's own (from its Origin; on a loopback host, its own
// port as well) or in `allowedHosts` ("*" allows any). A client that sent no Origin (a program of
// the same user) may upload anywhere. A loopback destination on `held`'s
// port counts as the page's own host only when `held` holds its name.
bool UploadAllowed(const std::string& url, const std::string& origin,
                   const std::vector<std::string>& allowedHosts, const HeldLoopback& held = {});

// "a, b ,c" -> {"a", "b", "c"}; empty entries dropped.
std::vector<std::string> SplitList(const std::string& setting);

}  // namespace server
