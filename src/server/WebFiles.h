// The files a browser may fetch with a plain HTTP request on the WebSocket
// port: the demo page and the JavaScript client from the program directory's
// web/ folder.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "server/OriginPolicy.h"

namespace server {

struct WebResponse {
    int status = 404;
    std::string contentType;
    std::string body;
    // Headers besides Content-Type, in the order they are sent.
    std::vector<std::pair<std::string, std::string>> headers;
};

// The policy sent with every answer that names no port: the page, its script
// and its styles come from this server only, it may connect to this server
// only ('self'), and images may be data: or blob: URLs (captures and live
// video).
extern const char kWebContentSecurityPolicy[];

// The same policy for the service on `port`: its pages may connect to it on
// 127.0.0.1 and localhost too (IPv6 [::1] has no form the browsers accept in
// a policy; a page opened there reaches it as 'self'), and to the loopback
// origins `origins` lists (another port only when the administrator listed
// it), never elsewhere.
std::string WebContentSecurityPolicy(int port, const OriginPolicy& origins);

// Whether a request for a web file is another site's load that must not learn
// that the service runs: a browser says it comes from another site
// (Sec-Fetch-Site cross-site or same-site, a loopback page on another port
// being same-site) and it is no navigation, and neither its Origin nor its
// Referer is an allowed origin. Direct visits, links followed, programs and
// allowed pages are served.
bool RefusedCrossSiteLoad(const std::string& fetchSite, const std::string& fetchMode,
                          const std::string& origin, const std::string& referer,
                          const OriginPolicy& origins);

// The answer to a request for `resource` (the request target, a query or
// fragment ignored) with `method`. Only a fixed list of names is served, each
// read from its own file in `webDir`; the request never becomes a path. Any
// other resource, or a listed file that cannot be read, is 404; a method
// other than GET is 405.
WebResponse ServeWebFile(const std::string& method, const std::string& resource,
                         const std::string& webDir,
                         const std::string& contentSecurityPolicy = kWebContentSecurityPolicy);

}  // namespace server
