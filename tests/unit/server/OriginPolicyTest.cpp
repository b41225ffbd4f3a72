// Which pages may connect: the service's own pages and conf.ini's list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/OriginPolicy.h"

// The one-argument constructor trusts only the given port on the three loopback names, under http
// or https, with scheme and host compared without case. An empty Origin, as a program sends, is
// allowed. The refused list shows that the match is exact: another port, a path, userinfo,
// trailing characters, the ws scheme or the implied default port each fail.
TEST(OriginPolicy, DefaultsAllowOnlyTheServicesOwnPages) {
    server::OriginPolicy policy(39830);
    for (const char* origin : {"http://localhost:39830", "https://127.0.0.1:39830",
                               "http://[::1]:39830", "HTTP://LOCALHOST:39830", ""})
        EXPECT_TRUE(policy.Allows(origin)) << origin;
    // Any local user may listen on another loopback port.
    for (const char* origin :
         {"http://localhost", "http://localhost:8080", "https://127.0.0.1:443", "http://[::1]:3000",
          "null", "http://example.com:39830", "http://localhost.example.com:39830",
          "http://127.0.0.1.evil.net:39830", "http://localhost:39830x", "file://",
          "http://localhost:", "ws://localhost:39830", "http://localhost:39830/page",
          "http://user@localhost:39830"})
        EXPECT_FALSE(policy.Allows(origin)) << origin;
}

// An own page is trusted only while the service holds every address its name
// stands for on the port; listed origins stay.
TEST(OriginPolicy, OwnPagesNeedEveryAddressOfTheirNameHeld) {
    // FromSetting parses the listed origins once. Trusting returns a policy whose own-page trust
    // follows a HeldLoopback, while Listed() stays equal to the source's, as checked at the end of
    // each case.
    server::OriginPolicy listed = server::OriginPolicy::FromSetting("http://localhost:5173", 39830);
    struct Case {
        bool v4, v6;
        std::vector<const char*> allowed, refused;
    } cases[] = {
        {true,
         true,
         {"http://127.0.0.1:39830", "http://localhost:39830", "https://[::1]:39830"},
         {}},
        {true,
         false,
         {"http://127.0.0.1:39830", "https://127.0.0.1:39830"},
         {"http://localhost:39830", "http://[::1]:39830", "https://localhost:39830"}},
        {false, true, {"http://[::1]:39830"}, {"http://127.0.0.1:39830", "http://localhost:39830"}},
        // host= elsewhere: no own page at all.
        {false,
         false,
         {},
         {"http://127.0.0.1:39830", "http://localhost:39830", "http://[::1]:39830"}},
    };
    for (const Case& c : cases) {
        // Aggregate order is port, v4, v6.
        server::HeldLoopback held{39830, c.v4, c.v6};
        server::OriginPolicy policy = listed.Trusting(held);
        for (const char* origin : c.allowed) EXPECT_TRUE(policy.Allows(origin)) << origin;
        for (const char* origin : c.refused) EXPECT_FALSE(policy.Allows(origin)) << origin;
        EXPECT_TRUE(policy.Allows("http://localhost:5173"));
        EXPECT_EQ(policy.Listed(), listed.Listed());
    }
}

TEST(OriginPolicy, SettingAddsOriginsWithTheirSchemesDefaultPort) {
    server::OriginPolicy policy = server::OriginPolicy::FromSetting(
        " https://app.example.com , http://localhost:8080/, HTTP://Intranet:80", 39830);
    struct Case {
        const char* origin;
        bool allowed;
    } cases[] = {
        {"https://app.example.com", true},
        {"https://app.example.com:443", true},
        {"https://app.example.com:8443", false},
        {"http://app.example.com", false},
        {"http://localhost:8080", true},
        {"http://localhost:8081", false},
        {"http://localhost", false},
        {"http://127.0.0.1:8080", false},
        {"http://intranet", true},
        {"http://localhost:39830", true},
        {"https://[::1]:39830", true},
    };
    for (const Case& c : cases) EXPECT_EQ(policy.Allows(c.origin), c.allowed) << c.origin;

    // "*" allows any origin, and "null" matches the literal null Origin. A blank setting lists
    // nothing but still trusts the own pages, here on port 1 and not port 2.
    EXPECT_TRUE(server::OriginPolicy::FromSetting("*", 1).Allows("http://anything.example"));
    EXPECT_TRUE(server::OriginPolicy::FromSetting("null", 1).Allows("null"));
    EXPECT_FALSE(server::OriginPolicy::FromSetting("  ", 1).Allows("http://localhost:2"));
    EXPECT_TRUE(server::OriginPolicy::FromSetting("  ", 1).Allows("http://localhost:1"));
}
