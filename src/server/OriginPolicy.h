// Which web pages may open a connection: the Origin of a browser's handshake
// must be one of this service's own pages or on conf.ini's list. A handshake
// without Origin (a program, not a page) is allowed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "server/AccessRules.h"

namespace server {

class OriginPolicy {
  public:
    // This service's own pages: http and https on 127.0.0.1, localhost and
    // [::1] with `port`, the port it listens on.
    explicit OriginPolicy(int port = 0);

    // This policy with only the own pages whose names `held` holds every
    // address of (no own page at all when it holds none); the listed
    // origins stay.
    OriginPolicy Trusting(const HeldLoopback& held) const;

    // The own pages plus a comma-separated list of origins; "*" allows every
    // origin. An entry without a port means its scheme's default port, as
    // browsers send it (80 for http, 443 for https): a page on another port,
    // a loopback one included, must be listed with that port.
    static OriginPolicy FromSetting(const std::string& setting, int port);

    bool Allows(const std::string& origin) const;

    // The allowed origins, own pages first, each as scheme://host:port when
    // it is an http(s) origin; and whether "*" was given.
    const std::vector<std::string>& Entries() const { return allowed_; }
    bool AllowsEvery() const { return any_; }

    // The entries the setting added to the own pages.
    std::vector<std::string> Listed() const {
        return {allowed_.begin() + static_cast<std::ptrdiff_t>(ownPages_), allowed_.end()};
    }

  private:
    std::vector<std::string> allowed_;
    std::size_t ownPages_ = 0;
    bool any_ = false;
};

// An origin or origin-like text in the form entries are compared in: scheme
// and host in lower case and, for http and https, the port always written
// (the default one when absent). Empty for an http(s) text that is not
// exactly scheme://host[:port].
std::string CanonicalOrigin(const std::string& origin);

// Whether `host` (as HostOfAuthority gives it) is a loopback name or address.
bool IsLoopbackHostName(const std::string& host);

}  // namespace server
