// The browser policies made from the configured origins, for --browser-policy.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/BrowserPolicy.h"

TEST(BrowserPolicy, TheServicesOwnPagesNeedNoPolicy) {
    server::OriginPolicy defaults(39830);
    EXPECT_TRUE(app::ChromiumUrlPatterns(defaults).empty());
    EXPECT_TRUE(app::FirefoxSkipDomains(defaults).empty());
}

TEST(BrowserPolicy, ConfiguredOriginsKeepTheirPortsAndDropNonOrigins) {
    server::OriginPolicy origins = server::OriginPolicy::FromSetting(
        "https://app.example.com, http://intranet.local:8080/, null, https://app.example.com", 1);
    EXPECT_EQ(
        app::ChromiumUrlPatterns(origins),
        (std::vector<std::string>{"https://app.example.com:443", "http://intranet.local:8080"}));
    EXPECT_EQ(app::FirefoxSkipDomains(origins),
              (std::vector<std::string>{"app.example.com", "intranet.local"}));

    server::OriginPolicy every = server::OriginPolicy::FromSetting("*", 1);
    EXPECT_EQ(app::ChromiumUrlPatterns(every), std::vector<std::string>{"*"});
    EXPECT_TRUE(app::FirefoxSkipDomains(every).empty());
}

TEST(BrowserPolicy, PrintsEachBrowsersFileAndWhereItGoes) {
    server::ServerOptions options;
    options.port = 41234;
    options.origins =
        server::OriginPolicy::FromSetting("https://a.example, http://b.example:81", 41234);
    std::ostringstream out;
    app::WriteBrowserPolicies(options, out);
    std::string text = out.str();
    for (const char* part : {"/etc/chromium/policies/managed/", "/etc/opt/chrome/policies/managed/",
                             "/etc/opt/edge/policies/managed/",
                             "/etc/firefox/policies/policies.json", "ws://127.0.0.1:41234/"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    EXPECT_NE(text.find("{\n  \"LocalNetworkAccessAllowedForUrls\": [\n"
                        "    \"https://a.example:443\",\n"
                        "    \"http://b.example:81\"\n"
                        "  ]\n}\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("{\n  \"policies\": {\n    \"LocalNetworkAccess\": {\n"
                        "      \"SkipDomains\": [\n"
                        "        \"a.example\",\n"
                        "        \"b.example\"\n"
                        "      ]\n    }\n  }\n}\n"),
              std::string::npos)
        << text;
}

TEST(BrowserPolicy, AQuoteNeverReachesTheJsonRaw) {
    server::ServerOptions options;
    options.origins = server::OriginPolicy::FromSetting("https://a\"b.example, x-app://a\"b", 1);
    std::ostringstream out;
    app::WriteBrowserPolicies(options, out);
    EXPECT_EQ(out.str().find("a\"b"), std::string::npos) << out.str();
}
