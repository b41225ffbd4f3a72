/*
 * Answers the plain-HTTP status request, and adds version and CORS headers to the answers for the
 * client files and the status. ServeStatus builds its whole response itself. AddCrossOriginHeaders
 * is applied to a response already built and overwrites headers by name, so that none is sent
 * twice.
 */
#include "server/ServiceStatus.h"

#include "res/Version.h"

namespace server {

namespace {

std::string PathOf(const std::string& resource) {
    // Cuts at the first '?' or '#'; with neither, npos keeps the whole target, so "/status?x=1"
    // and "/status" both give "/status".
    return resource.substr(0, resource.find_first_of("?#"));
}

bool IsCrossOriginResource(const std::string& path) {
    return path == kStatusResource || path == "/torvane.js" || path == "/torvane.global.js" ||
           path == "/torvane.d.ts";
}

void SetHeader(WebResponse& response, const std::string& name, const std::string& value) {
    for (auto& header : response.headers) {
        if (header.first == name) {
            header.second = value;
            return;
        }
    }
    response.headers.emplace_back(name, value);
}

}  // namespace

bool IsStatusResource(const std::string& resource) { return PathOf(resource) == kStatusResource; }

WebResponse ServeStatus(const std::string& method, const std::string& origin,
                        const OriginPolicy& origins, bool inUse, const char* camera) {
    WebResponse response;
    response.contentType = "text/plain; charset=utf-8";
    // The method is checked before the origin, so a refused origin sending POST gets 405, not 403.
    if (method != "GET") {
        response.status = 405;
        response.body = "Method Not Allowed\n";
        response.headers.emplace_back("Allow", "GET");
    } else if (!origins.Allows(origin)) {
        response.status = 403;
        response.body = "Forbidden\n";
    } else {
        response.status = 200;
        response.contentType = "application/json";
        response.body = std::string("{\"service\":\"torvane\",\"version\":\"") +
                        res::kProductVersion + "\",\"inUse\":" + (inUse ? "true" : "false") +
                        ",\"camera\":\"" + camera + "\"}";
        response.headers.emplace_back("Cache-Control", "no-store");
    }
    // These three headers go with every answer, 405 and 403 included.
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Content-Security-Policy", kWebContentSecurityPolicy);
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    return response;
}

void AddCrossOriginHeaders(WebResponse& response, const std::string& resource,
                           const std::string& origin, const OriginPolicy& origins) {
    if (!IsCrossOriginResource(PathOf(resource))) return;
    SetHeader(response, "X-Torvane-Version", res::kProductVersion);
    // Caches must not hand one site's answer to another.
    SetHeader(response, "Vary", "Origin");
    // The version and Vary go to every origin. A request without Origin, or from a refused one,
    // stops here, before any Access-Control header is set.
    if (origin.empty() || !origins.Allows(origin)) return;
    SetHeader(response, "Access-Control-Allow-Origin", origin);
    SetHeader(response, "Access-Control-Expose-Headers", "X-Torvane-Version");
    // The module is fetched in cors mode; the policy must let another site use it.
    SetHeader(response, "Cross-Origin-Resource-Policy", "cross-origin");
}

}  // namespace server
