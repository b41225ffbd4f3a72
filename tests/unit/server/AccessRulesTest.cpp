// Which handshakes name this machine, and where captures may be uploaded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/AccessRules.h"

TEST(HostHeader, OnlyNamesOfThisMachineWithOurPort) {
    const std::vector<std::string> extra = {"Workstation.local"};
    struct {
        const char* host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:39830", true},
        {"127.0.0.1", true},
        {"localhost:39830", true},
        {"LOCALHOST", true},
        {"[::1]:39830", true},
        {"workstation.local:39830", true},
        {"192.168.1.7:39830", true},  // the configured listening address
        {"127.0.0.1:8080", false},
        {"evil.example:39830", false},
        {"localhost.evil.example", false},
        {"127.0.0.1.nip.io:39830", false},
        {"", false},
        {"[::1", false},
        {"localhost:39830x", false},
        {"user@localhost", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(server::HostHeaderAllowed(c.host, 39830, "192.168.1.7", extra), c.allowed)
            << c.host;
    EXPECT_TRUE(server::HostHeaderAllowed("[fe80::1]:39830", 39830, "fe80::1", {}));
}

TEST(Upload, PagesMayUploadToTheirOwnHostOrListedHosts) {
    const std::vector<std::string> none, listed = {"Archive.Intranet"}, any = {"*"};
    struct {
        const char* url;
        const char* origin;
        const std::vector<std::string>& hosts;
        bool allowed;
    } cases[] = {
        {"http://app.example/up", "https://app.example", none, true},
        {"https://APP.example:8443/up", "https://app.example:443", none, true},
        {"http://127.0.0.1:9000/up", "http://app.example", none, false},
        {"http://archive.intranet/x", "http://app.example", listed, true},
        {"http://10.1.2.3/x", "http://app.example", any, true},
        {"http://10.1.2.3/x", "", none, true},  // a program of the same user
        {"ftp://app.example/up", "https://app.example", none, false},
        {"file:///etc/passwd", "", none, false},
        {"http://app.example@evil.example/", "https://app.example", none, false},
        {"http://a@b@app.example/", "https://app.example", none, false},
        {"http://evil.example#@app.example/", "https://app.example", none, false},
        {"http://app.example /x", "https://app.example", none, false},
        {"http://app.example%2eevil/", "https://app.example", none, false},
        {"http:///nohost", "", none, false},
        // On a loopback host the page's own port is part of what is its own:
        // any local user may listen on another one.
        {"http://localhost:8000/up", "http://localhost:8000", none, true},
        {"http://localhost:9/up", "http://localhost:8000", none, false},
        {"http://127.0.0.1/up", "http://127.0.0.1", none, true},
        {"https://127.0.0.1/up", "http://127.0.0.1", none, false},
        {"http://[::1]:8000/up", "http://[::1]:8000", none, true},
        {"http://localhost:9/up", "http://localhost:8000", listed, false},
        // An intranet page may use another port of its own host.
        {"http://app.example:9000/up", "http://app.example:8000", none, true},
        {"", "", none, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(server::UploadAllowed(c.url, c.origin, c.hosts), c.allowed)
            << c.url << " from " << c.origin;
}

// On the service's own port a loopback name is the page's own host only while
// the service holds every address it stands for: else another user's program
// may answer the upload.
TEST(AccessRules, UploadsToTheServicesPortNeedItsAddressesHeld) {
    const std::vector<std::string> none;
    const std::vector<std::string> any = {"*"};
    struct Case {
        const char* url;
        const char* origin;
        bool v6Held;
        bool allowed;
    } cases[] = {
        {"http://[::1]:39830/up", "http://[::1]:39830", false, false},
        {"http://[::1]:39830/up", "http://[::1]:39830", true, true},
        {"http://localhost:39830/up", "http://localhost:39830", false, false},
        {"http://localhost:39830/up", "http://localhost:39830", true, true},
        {"http://127.0.0.1:39830/up", "http://127.0.0.1:39830", false, true},
        // Another port is the page's own (a listed page's) as before.
        {"http://localhost:5173/up", "http://localhost:5173", false, true},
    };
    for (const Case& c : cases) {
        server::HeldLoopback held{39830, true, c.v6Held};
        EXPECT_EQ(server::UploadAllowed(c.url, c.origin, none, held), c.allowed) << c.url;
    }
    EXPECT_TRUE(server::UploadAllowed("http://[::1]:39830/up", "http://[::1]:39830", any,
                                      server::HeldLoopback{39830, true, false}))
        << "upload hosts=* lets the administrator send anywhere";
}

TEST(AccessRules, ANameIsHeldWhenEveryAddressItStandsForIs) {
    struct Case {
        bool v4, v6;
        bool ip4, localhost, ip6;
    } cases[] = {
        {true, true, true, true, true},
        {true, false, true, false, false},
        {false, true, false, false, true},
        {false, false, false, false, false},
    };
    for (const Case& c : cases) {
        server::HeldLoopback held{39830, c.v4, c.v6};
        EXPECT_EQ(held.HoldsName("127.0.0.1"), c.ip4);
        EXPECT_EQ(held.HoldsName("localhost"), c.localhost);
        EXPECT_EQ(held.HoldsName("[::1]"), c.ip6);
        EXPECT_FALSE(held.HoldsName("127.0.0.2"));
        EXPECT_FALSE(held.HoldsName("example.com"));
    }
}
