// The files of web/ served on the port: which, with what type and headers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "server/WebFiles.h"
#include "support/TempDir.h"

namespace {

// Returns the first header with exactly this name, or empty when there is none.
std::string HeaderOf(const server::WebResponse& response, const std::string& name) {
    for (const auto& [key, value] : response.headers)
        if (key == name) return value;
    return {};
}

// Each test gets a fresh temporary folder holding the served names, plus secret.txt, which must
// never be served.
class WebFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Write("demo.html", "<!doctype html><title>demo</title>");
        Write("demo.js", "import './torvane.js';");
        Write("demo.css", "body{margin:0}");
        Write("torvane.js", "export function connect() {}");
        Write("torvane.d.ts", "export declare function connect(): void;");
        Write("torvane-decoder.js", "import './torvane.js';");
        Write("secret.txt", "not for pages");
    }
    // Writing an existing name replaces its content, as FilesAreServedWhole does with torvane.js.
    void Write(const std::string& name, const std::string& content) {
        folder_.Write(name, content);
    }

    // Declared before dir_ because members are built in declaration order and dir_ reads this
    // folder's path.
    torvane_test::TempDir folder_{"webfiles"};
    const std::string dir_ = folder_.path();
};

// The root is served as demo.html.
TEST_F(WebFilesTest, RootIsTheDemoPage) {
    server::WebResponse response = server::ServeWebFile("GET", "/", dir_);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.contentType, "text/html; charset=utf-8");
    EXPECT_EQ(response.body, "<!doctype html><title>demo</title>");
}

// The type follows the extension, and each text type carries charset=utf-8. torvane.d.ts is served
// as application/typescript.
TEST_F(WebFilesTest, EachListedFileWithItsType) {
    struct Case {
        const char* resource;
        const char* type;
        const char* body;
    } cases[] = {
        {"/demo.html", "text/html; charset=utf-8", "<!doctype html><title>demo</title>"},
        {"/demo.js", "text/javascript; charset=utf-8", "import './torvane.js';"},
        {"/demo.css", "text/css; charset=utf-8", "body{margin:0}"},
        {"/torvane.js", "text/javascript; charset=utf-8", "export function connect() {}"},
        {"/torvane-decoder.js", "text/javascript; charset=utf-8", "import './torvane.js';"},
        {"/torvane.d.ts", "application/typescript; charset=utf-8",
         "export declare function connect(): void;"},
    };
    for (const Case& c : cases) {
        server::WebResponse response = server::ServeWebFile("GET", c.resource, dir_);
        EXPECT_EQ(response.status, 200) << c.resource;
        EXPECT_EQ(response.contentType, c.type) << c.resource;
        EXPECT_EQ(response.body, c.body) << c.resource;
    }
}

// The headers come with every answer, 404s included. The default policy has no inline script and a
// connect-src that is only 'self', as the search with ';' shows.
TEST_F(WebFilesTest, EveryAnswerForbidsSniffingAndCarriesThePolicy) {
    for (const char* resource : {"/", "/torvane.js", "/nothing", "/secret.txt"}) {
        server::WebResponse response = server::ServeWebFile("GET", resource, dir_);
        EXPECT_EQ(HeaderOf(response, "X-Content-Type-Options"), "nosniff") << resource;
        EXPECT_EQ(HeaderOf(response, "Content-Security-Policy"), server::kWebContentSecurityPolicy)
            << resource;
    }
    std::string policy = server::kWebContentSecurityPolicy;
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
    EXPECT_NE(policy.find("connect-src 'self';"), std::string::npos);
}

// The service's own pages reach the service on its port, and another loopback
// port only when origins= lists it; nothing else.
TEST_F(WebFilesTest, ThePolicyOfTheServiceReachesItsPortAndListedLoopbackPortsOnly) {
    server::OriginPolicy origins = server::OriginPolicy::FromSetting(
        "http://localhost:5173, https://127.0.0.1:8443, https://intranet.example", 39830);
    std::string policy = server::WebContentSecurityPolicy(39830, origins);
    // Cuts out the connect-src directive up to its ';'.
    std::string connect = policy.substr(policy.find("connect-src"));
    connect = connect.substr(0, connect.find(';'));
    EXPECT_EQ(connect,
              "connect-src 'self' ws://127.0.0.1:39830 http://127.0.0.1:39830 "
              "ws://localhost:39830 http://localhost:39830 ws://localhost:5173 "
              "http://localhost:5173 wss://127.0.0.1:8443 https://127.0.0.1:8443");
    // The fourth argument replaces the default policy in the header.
    EXPECT_EQ(HeaderOf(server::ServeWebFile("GET", "/", dir_, policy), "Content-Security-Policy"),
              policy);
    EXPECT_EQ(policy.find('*'), std::string::npos);
}

// Another site's page that loads a file without being allowed is refused;
// navigations, direct visits, programs and allowed pages are not.
TEST(CrossSiteLoads, OnlyAllowedPagesOfOtherSitesLoadTheFiles) {
    // The inputs are Sec-Fetch-Site, Sec-Fetch-Mode, Origin and Referer. A cross-site or same-site
    // load that is not a navigation is refused unless its Origin, or without one its Referer's
    // origin with the path dropped, is allowed. A missing, "null" or unparsable value is refused.
    // Another loopback port counts as same-site and is refused. Same-origin, "none", navigations
    // and requests with none of these headers pass.
    server::OriginPolicy origins =
        server::OriginPolicy::FromSetting("https://counter.example", 39830);
    struct Case {
        const char* site;
        const char* mode;
        const char* origin;
        const char* referer;
        bool refused;
    } cases[] = {
        {"cross-site", "no-cors", "", "https://evil.example/page", true},
        {"cross-site", "no-cors", "", "", true},  // referrerpolicy="no-referrer"
        {"same-site", "no-cors", "", "http://127.0.0.1:3000/", true},  // another loopback port
        {"cross-site", "cors", "https://evil.example", "https://evil.example/", true},
        {"cross-site", "no-cors", "null", "", true},
        {"cross-site", "no-cors", "", "not a url", true},
        {"cross-site", "no-cors", "", "https://counter.example/desk", false},
        {"cross-site", "no-cors", "", "https://counter.example", false},
        {"cross-site", "cors", "https://counter.example", "", false},
        {"cross-site", "no-cors", "", "http://localhost:39830/", false},
        {"cross-site", "navigate", "", "https://evil.example/", false},  // a link followed
        {"same-origin", "no-cors", "", "", false},
        {"none", "navigate", "", "", false},  // typed in
        {"", "", "", "", false},              // a program, or a browser without the header
    };
    for (const Case& c : cases)
        EXPECT_EQ(server::RefusedCrossSiteLoad(c.site, c.mode, c.origin, c.referer, origins),
                  c.refused)
            << c.site << " " << c.mode << " " << c.origin << " " << c.referer;
}

// The query and fragment are dropped before the name is looked up.
TEST_F(WebFilesTest, QueryAndFragmentAreIgnored) {
    EXPECT_EQ(server::ServeWebFile("GET", "/?lang=en", dir_).body,
              "<!doctype html><title>demo</title>");
    EXPECT_EQ(server::ServeWebFile("GET", "/torvane.js?v=2#x", dir_).body,
              "export function connect() {}");
}

// Names are matched exactly against a fixed list. There is no normalising of dot segments, percent
// escapes, case or extra slashes, and index.html is no alias. Each miss gets the same plain-text
// 404.
TEST_F(WebFilesTest, NamesOutsideTheListAreNotFound) {
    for (const char* resource :
         {"/secret.txt", "/nothing", "", "//torvane.js", "/torvane.js/", "/TORVANE.JS",
          "/../web/torvane.js", "/./torvane.js", "/%2e%2e/conf.ini", "/conf.ini", "/web/demo.html",
          "torvane.js", "/demo.html/..", "/index.html"}) {
        server::WebResponse response = server::ServeWebFile("GET", resource, dir_);
        EXPECT_EQ(response.status, 404) << resource;
        EXPECT_EQ(response.contentType, "text/plain; charset=utf-8") << resource;
        EXPECT_EQ(response.body, "Not Found\n") << resource;
    }
}

// A listed name whose file is gone is 404, and so is a folder that does not exist.
TEST_F(WebFilesTest, AListedFileThatIsMissingIsNotFound) {
    ASSERT_EQ(unlink((dir_ + "/demo.css").c_str()), 0);
    server::WebResponse response = server::ServeWebFile("GET", "/demo.css", dir_);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "Not Found\n");
    EXPECT_EQ(server::ServeWebFile("GET", "/", dir_ + "/absent").status, 404);
}

// The method is compared with case, so "get" and HEAD are refused with 405 and Allow: GET.
TEST_F(WebFilesTest, OnlyGetIsAllowed) {
    for (const char* method : {"POST", "PUT", "DELETE", "get", "HEAD"}) {
        server::WebResponse response = server::ServeWebFile(method, "/torvane.js", dir_);
        EXPECT_EQ(response.status, 405) << method;
        EXPECT_EQ(HeaderOf(response, "Allow"), "GET") << method;
        EXPECT_EQ(response.body, "Method Not Allowed\n") << method;
    }
    // An unknown name is 404 even for POST, so the name is checked before the method.
    EXPECT_EQ(server::ServeWebFile("POST", "/nothing", dir_).status, 404);
}

// A NUL first byte and 0xff last byte over 300000 bytes show the body is read as binary, whole.
// Cache-Control: no-cache is also required.
TEST_F(WebFilesTest, FilesAreServedWhole) {
    std::string big(300000, 'x');
    big[0] = '\0';
    big[big.size() - 1] = '\xff';
    Write("torvane.js", big);
    server::WebResponse response = server::ServeWebFile("GET", "/torvane.js", dir_);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, big);
    EXPECT_EQ(HeaderOf(response, "Cache-Control"), "no-cache");
}

}  // namespace
