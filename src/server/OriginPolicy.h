// Which web pages may open a connection: the Origin of a browser's handshake
// must be on the allowed list. A handshake without Origin (a program, not a
// page) is allowed.
#pragma once

#include <string>
#include <vector>

class OriginPolicy {
  public:
    // The loopback origins over http and https, any port.
    OriginPolicy();

    // A comma-separated list that replaces the defaults; "*" allows every
    // origin. An entry without a port allows any port.
    static OriginPolicy FromSetting(const std::string& setting);

    bool Allows(const std::string& origin) const;

    // The allowed entries (scheme://host[:port]), and whether "*" was given.
    const std::vector<std::string>& Entries() const { return allowed_; }
    bool AllowsEvery() const { return any_; }

  private:
    std::vector<std::string> allowed_;
    bool any_ = false;
};
