/*
 * Serves a fixed table of static files from a directory, and builds the Content-Security-Policy
 * they are sent with. WebContentSecurityPolicy rewrites the base policy's connect-src for a port
 * and the listed loopback origins. RefusedCrossSiteLoad judges a request by its fetch metadata
 * alone. ServeWebFile maps a request target to a table entry and reads that file anew on each
 * request.
 */
#include "server/WebFiles.h"

#include <fstream>
#include <iterator>
#include <utility>

#include "server/AccessRules.h"

namespace server {

// WebContentSecurityPolicy finds the text "connect-src 'self'" in this string and replaces it, so
// that part must stay as written.
const char kWebContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

namespace {

struct WebFile {
    const char* resource;
    const char* fileName;
    const char* contentType;
};

// Two targets may name one file: "/" serves demo.html, and "/favicon.ico" serves the SVG icon with
// its SVG type.
constexpr WebFile kWebFiles[] = {
    {"/", "demo.html", "text/html; charset=utf-8"},
    {"/demo.html", "demo.html", "text/html; charset=utf-8"},
    {"/demo.js", "demo.js", "text/javascript; charset=utf-8"},
    {"/demo.css", "demo.css", "text/css; charset=utf-8"},
    {"/torvane.js", "torvane.js", "text/javascript; charset=utf-8"},
    {"/torvane-decoder.js", "torvane-decoder.js", "text/javascript; charset=utf-8"},
    {"/torvane.global.js", "torvane.global.js", "text/javascript; charset=utf-8"},
    {"/torvane.d.ts", "torvane.d.ts", "application/typescript; charset=utf-8"},
    {"/favicon.svg", "favicon.svg", "image/svg+xml"},
    {"/favicon.ico", "favicon.svg", "image/svg+xml"},
};

bool ReadWholeFile(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // An empty file still reads as success; only a failure to open or a stream error gives false.
    return !in.bad();
}

WebResponse PlainText(int status, const std::string& text) {
    WebResponse response;
    response.status = status;
    response.contentType = "text/plain; charset=utf-8";
    response.body = text;
    return response;
}

}  // namespace

std::string WebContentSecurityPolicy(int port, const OriginPolicy& origins) {
    std::string connect = "connect-src 'self'";
    for (const char* host : {"127.0.0.1", "localhost"})
        for (const char* scheme : {"ws://", "http://"})
            connect += std::string(" ") + scheme + host + ":" + std::to_string(port);
    for (const std::string& origin : origins.Listed()) {
        if (!IsLoopbackHostName(HostOfAuthority(origin))) continue;
        bool secure = origin.rfind("https://", 0) == 0;
        connect += " " + std::string(secure ? "wss" : "ws") + origin.substr(origin.find("://"));
        connect += " " + origin;
    }
    std::string policy = kWebContentSecurityPolicy;
    std::string plain = "connect-src 'self'";
    return policy.replace(policy.find(plain), plain.size(), connect);
}

bool RefusedCrossSiteLoad(const std::string& fetchSite, const std::string& fetchMode,
                          const std::string& origin, const std::string& referer,
                          const OriginPolicy& origins) {
    // An empty Sec-Fetch-Site, as from a program or a browser that sends none, is never refused.
    if (fetchSite != "cross-site" && fetchSite != "same-site") return false;
    if (fetchMode == "navigate") return false;
    if (!origin.empty() && origins.Allows(origin)) return false;
    std::string refererOrigin = referer.substr(0, referer.find('/', referer.find("://") + 3));
    return referer.empty() || referer.find("://") == std::string::npos ||
           !origins.Allows(refererOrigin);
}

WebResponse ServeWebFile(const std::string& method, const std::string& resource,
                         const std::string& webDir, const std::string& contentSecurityPolicy) {
    // Starts as 404, so an unlisted target, or a listed file that cannot be read, falls through
    // with it; the first matching entry ends the search.
    WebResponse response = PlainText(404, "Not Found\n");
    const std::string path = resource.substr(0, resource.find_first_of("?#"));
    for (const WebFile& file : kWebFiles) {
        if (path != file.resource) continue;
        if (method != "GET") {
            response = PlainText(405, "Method Not Allowed\n");
            response.headers.emplace_back("Allow", "GET");
        } else if (std::string content; ReadWholeFile(webDir + "/" + file.fileName, content)) {
            response.status = 200;
            response.contentType = file.contentType;
            response.body = std::move(content);
            response.headers.emplace_back("Cache-Control", "no-cache");
        }
        break;
    }
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Content-Security-Policy", contentSecurityPolicy);
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    return response;
}

}  // namespace server
