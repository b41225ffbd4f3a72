// The files of web/ served on the port: which, with what type and headers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "server/WebFiles.h"
#include "support/TempDir.h"

namespace {

std::string HeaderOf(const WebResponse& response, const std::string& name) {
    for (const auto& [key, value] : response.headers)
        if (key == name) return value;
    return {};
}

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
    void Write(const std::string& name, const std::string& content) {
        folder_.Write(name, content);
    }

    torvane_test::TempDir folder_{"webfiles"};
    const std::string dir_ = folder_.path();
};

TEST_F(WebFilesTest, RootIsTheDemoPage) {
    WebResponse response = ServeWebFile("GET", "/", dir_);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.contentType, "text/html; charset=utf-8");
    EXPECT_EQ(response.body, "<!doctype html><title>demo</title>");
}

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
        WebResponse response = ServeWebFile("GET", c.resource, dir_);
        EXPECT_EQ(response.status, 200) << c.resource;
        EXPECT_EQ(response.contentType, c.type) << c.resource;
        EXPECT_EQ(response.body, c.body) << c.resource;
    }
}

TEST_F(WebFilesTest, EveryAnswerForbidsSniffingAndCarriesThePolicy) {
    for (const char* resource : {"/", "/torvane.js", "/nothing", "/secret.txt"}) {
        WebResponse response = ServeWebFile("GET", resource, dir_);
        EXPECT_EQ(HeaderOf(response, "X-Content-Type-Options"), "nosniff") << resource;
        EXPECT_EQ(HeaderOf(response, "Content-Security-Policy"), kWebContentSecurityPolicy)
            << resource;
    }
    std::string policy = kWebContentSecurityPolicy;
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
    EXPECT_NE(policy.find("ws://127.0.0.1:*"), std::string::npos);
}

TEST_F(WebFilesTest, QueryAndFragmentAreIgnored) {
    EXPECT_EQ(ServeWebFile("GET", "/?lang=en", dir_).body, "<!doctype html><title>demo</title>");
    EXPECT_EQ(ServeWebFile("GET", "/torvane.js?v=2#x", dir_).body, "export function connect() {}");
}

TEST_F(WebFilesTest, NamesOutsideTheListAreNotFound) {
    for (const char* resource :
         {"/secret.txt", "/nothing", "", "//torvane.js", "/torvane.js/", "/TORVANE.JS",
          "/../web/torvane.js", "/./torvane.js", "/%2e%2e/conf.ini", "/conf.ini", "/web/demo.html",
          "torvane.js", "/demo.html/..", "/index.html"}) {
        WebResponse response = ServeWebFile("GET", resource, dir_);
        EXPECT_EQ(response.status, 404) << resource;
        EXPECT_EQ(response.contentType, "text/plain; charset=utf-8") << resource;
        EXPECT_EQ(response.body, "Not Found\n") << resource;
    }
}

TEST_F(WebFilesTest, AListedFileThatIsMissingIsNotFound) {
    ASSERT_EQ(unlink((dir_ + "/demo.css").c_str()), 0);
    WebResponse response = ServeWebFile("GET", "/demo.css", dir_);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "Not Found\n");
    EXPECT_EQ(ServeWebFile("GET", "/", dir_ + "/absent").status, 404);
}

TEST_F(WebFilesTest, OnlyGetIsAllowed) {
    for (const char* method : {"POST", "PUT", "DELETE", "get", "HEAD"}) {
        WebResponse response = ServeWebFile(method, "/torvane.js", dir_);
        EXPECT_EQ(response.status, 405) << method;
        EXPECT_EQ(HeaderOf(response, "Allow"), "GET") << method;
        EXPECT_EQ(response.body, "Method Not Allowed\n") << method;
    }
    EXPECT_EQ(ServeWebFile("POST", "/nothing", dir_).status, 404);
}

TEST_F(WebFilesTest, FilesAreServedWhole) {
    std::string big(300000, 'x');
    big[0] = '\0';
    big[big.size() - 1] = '\xff';
    Write("torvane.js", big);
    WebResponse response = ServeWebFile("GET", "/torvane.js", dir_);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, big);
    EXPECT_EQ(HeaderOf(response, "Cache-Control"), "no-cache");
}

}  // namespace
