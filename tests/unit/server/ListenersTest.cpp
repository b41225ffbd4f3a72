// The addresses the server listens on and the loopback names they hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/Listeners.h"

namespace {

// Turns each address into its text form so that a whole list compares in one EXPECT_EQ with the
// expected strings, order included.
std::vector<std::string> Texts(const std::vector<boost::asio::ip::address>& addresses) {
    std::vector<std::string> texts;
    for (const auto& address : addresses) texts.push_back(address.to_string());
    return texts;
}

// make_address without an error_code throws on bad text, so only literal addresses are passed
// here.
boost::asio::ip::address Address(const char* text) { return boost::asio::ip::make_address(text); }

}  // namespace

TEST(Listeners, ALoopbackServiceListensOnBothLoopbackAddresses) {
    struct Case {
        const char* host;
        std::vector<std::string> addresses;
    } cases[] = {
        {"127.0.0.1", {"127.0.0.1", "::1"}}, {"::1", {"::1", "127.0.0.1"}},
        {"0.0.0.0", {"0.0.0.0", "::1"}},     {"::", {"::"}},
        {"192.168.1.5", {"192.168.1.5"}},    {"not an address", {"127.0.0.1", "::1"}},
    };
    // The host is streamed after the check so that a failure names its case.
    for (const Case& c : cases)
        EXPECT_EQ(Texts(server::ListenAddresses(c.host)), c.addresses) << c.host;
}

TEST(Listeners, WhatTheListeningAddressesHold) {
    struct Case {
        std::vector<const char*> listening;
        bool v4, v6;
        const char* unheld;
    } cases[] = {
        {{"127.0.0.1", "::1"}, true, true, ""},
        {{"127.0.0.1"}, true, false, "http(s)://localhost:39830 and http(s)://[::1]:39830"},
        {{"0.0.0.0"}, true, false, "http(s)://localhost:39830 and http(s)://[::1]:39830"},
        {{"::"}, true, true, ""},
        {{"::1"}, false, true, "http(s)://127.0.0.1:39830 and http(s)://localhost:39830"},
        {{"192.168.1.5"},
         false,
         false,
         "http(s)://127.0.0.1:39830, http(s)://localhost:39830 and http(s)://[::1]:39830"},
    };
    for (const Case& c : cases) {
        std::vector<boost::asio::ip::address> listening;
        for (const char* text : c.listening) listening.push_back(Address(text));
        server::HeldLoopback held = server::HeldBy(listening, 39830);
        EXPECT_EQ(held.port, 39830);
        EXPECT_EQ(held.v4, c.v4) << c.listening.front();
        EXPECT_EQ(held.v6, c.v6) << c.listening.front();
        // The service's own pages that are not held: localhost is named whenever either family is
        // missing, and the result is empty when both are held. With three names, the first two are
        // joined by a comma and the last by "and".
        EXPECT_EQ(server::UnheldOwnPages(held), c.unheld) << c.listening.front();
    }
}
