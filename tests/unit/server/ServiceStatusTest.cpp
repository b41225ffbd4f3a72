// The HTTP status answer, and the client files' version and CORS headers.
#include <gtest/gtest.h>

#include <string>

#include "res/Version.h"
#include "server/ServiceStatus.h"

namespace {

// Returns the first header with exactly this name, or empty, so a missing header and an empty one
// read alike.
std::string HeaderOf(const server::WebResponse& response, const std::string& name) {
    for (const auto& [key, value] : response.headers)
        if (key == name) return value;
    return {};
}

// Lists one origin; own pages on its port stay trusted beside it.
const server::OriginPolicy kIntranet =
    server::OriginPolicy::FromSetting("https://counter.intranet.example", 39830);

// The status depends only on the Origin: empty or allowed gives 200 with JSON, anything else gives
// 403 with no version in the body. On /status, an allowed Origin is echoed back, and Vary: Origin
// is always present so that caches keep answers for each origin apart.
TEST(ServiceStatusTest, AnswersProgramsAndAllowedPagesWithJsonAndRefusesOthers) {
    struct Case {
        const char* origin;
        int status;
        const char* allowOrigin;
    } cases[] = {
        {"", 200, ""},  // a program: no Origin, no CORS header needed
        {"https://counter.intranet.example", 200, "https://counter.intranet.example"},
        {"https://evil.example", 403, ""},
        {"http://127.0.0.1:8080", 403, ""},  // another loopback port: not listed
        {"http://127.0.0.1:39830", 200, "http://127.0.0.1:39830"},  // the service's own page
    };
    for (const Case& c : cases) {
        server::WebResponse response =
            server::ServeStatus("GET", c.origin, kIntranet, true, "live");
        server::AddCrossOriginHeaders(response, "/status", c.origin, kIntranet);
        EXPECT_EQ(response.status, c.status) << c.origin;
        EXPECT_EQ(HeaderOf(response, "Access-Control-Allow-Origin"), c.allowOrigin) << c.origin;
        EXPECT_EQ(HeaderOf(response, "Vary"), "Origin");
        if (c.status == 200) {
            EXPECT_EQ(response.contentType, "application/json");
            // The body is compared exactly, field order included.
            EXPECT_EQ(response.body, std::string("{\"service\":\"torvane\",\"version\":\"") +
                                         res::kProductVersion +
                                         "\",\"inUse\":true,\"camera\":\"live\"}");
        } else {
            EXPECT_EQ(response.body.find("version"), std::string::npos);
        }
    }
}

// The camera argument may be left out, and inUse follows the boolean passed.
TEST(ServiceStatusTest, SaysWhetherAPageHoldsTheCameraAndTakesOnlyGet) {
    server::OriginPolicy loopback(39830);
    EXPECT_NE(server::ServeStatus("GET", "http://127.0.0.1:39830", loopback, false)
                  .body.find("\"inUse\":false"),
              std::string::npos);
    EXPECT_NE(
        server::ServeStatus("GET", "", loopback, false, "gone").body.find("\"camera\":\"gone\""),
        std::string::npos);
    // Any method but GET gets 405 and names GET in Allow.
    server::WebResponse post = server::ServeStatus("POST", "", loopback, false);
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(HeaderOf(post, "Allow"), "GET");
    // The path must be /status exactly; a query is allowed, but a longer name is not.
    EXPECT_TRUE(server::IsStatusResource("/status?now=1"));
    EXPECT_FALSE(server::IsStatusResource("/status.json"));
    EXPECT_FALSE(server::IsStatusResource("/"));
}

// torvane.js (even with a query), torvane.global.js and torvane.d.ts carry the version header
// whatever the Origin. CORS is added only for an allowed Origin. demo.js and the root get neither
// header.
TEST(ServiceStatusTest, ClientFilesCarryTheVersionAndCorsOnlyForAllowedOrigins) {
    struct Case {
        const char* resource;
        const char* origin;
        const char* allowOrigin;
        bool versioned;
    } cases[] = {
        {"/torvane.js", "https://counter.intranet.example", "https://counter.intranet.example",
         true},
        {"/torvane.js?v=2", "https://counter.intranet.example", "https://counter.intranet.example",
         true},
        {"/torvane.global.js", "https://counter.intranet.example",
         "https://counter.intranet.example", true},
        {"/torvane.d.ts", "", "", true},
        {"/torvane.js", "https://evil.example", "", true},
        {"/demo.js", "https://counter.intranet.example", "", false},
        {"/", "https://counter.intranet.example", "", false},
    };
    for (const Case& c : cases) {
        server::WebResponse response;
        response.status = 200;
        server::AddCrossOriginHeaders(response, c.resource, c.origin, kIntranet);
        EXPECT_EQ(HeaderOf(response, "Access-Control-Allow-Origin"), c.allowOrigin)
            << c.resource << " " << c.origin;
        EXPECT_EQ(HeaderOf(response, "X-Torvane-Version"), c.versioned ? res::kProductVersion : "")
            << c.resource;
    }
}

}  // namespace
