// The browser policies that exempt the configured page origins from the
// browsers' local-network rules, so that their pages may reach the service.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "server/OriginPolicy.h"
#include "server/ServerOptions.h"

namespace app {

// LocalNetworkAccessAllowedForUrls patterns (Chromium, Chrome, Edge): each
// allowed origin, ":*" added where it names no port; "*" for every origin.
// Entries that are not scheme://host origins ("null") have no pattern.
std::vector<std::string> ChromiumUrlPatterns(const server::OriginPolicy& origins);

// Firefox's LocalNetworkAccess SkipDomains: the host of each allowed origin,
// once each. Empty when every origin is allowed (Firefox needs names).
std::vector<std::string> FirefoxSkipDomains(const server::OriginPolicy& origins);

// The policy files with where they go on Linux.
void WriteBrowserPolicies(const server::ServerOptions& options, std::ostream& out);

}  // namespace app
