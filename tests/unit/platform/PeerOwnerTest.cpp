// The owner of a connection's other end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/PeerOwner.h"

// Both ways of finding the owner of a connection's other end agree that a
// connection of our own is ours.
TEST(PeerOwner, FindsTheOwnerOfALoopbackPeer) {
    for (int family : {AF_INET, AF_INET6}) {
        int listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t size = 0;
        if (family == AF_INET) {
            auto& in = reinterpret_cast<sockaddr_in&>(address);
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            size = sizeof in;
        } else {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = in6addr_loopback;
            size = sizeof in6;
        }
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0) {
            close(listener);
            continue;  // no IPv6 here
        }
        ASSERT_EQ(listen(listener, 1), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
        int client = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), size), 0);
        int accepted = accept(listener, nullptr, nullptr);
        sockaddr_storage peer{}, local{};
        socklen_t peerSize = sizeof peer, localSize = sizeof local;
        getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &peerSize);
        getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &localSize);

        EXPECT_TRUE(platform::IsLoopback(peer));
        std::string why;
        EXPECT_EQ(platform::FindPeerOwner(peer, local, why), std::optional<uid_t>(getuid())) << why;
        EXPECT_EQ(platform::FindPeerOwnerInProcNet(peer, local), std::optional<uid_t>(getuid()));
        // Our own listening end has no such peer.
        EXPECT_FALSE(platform::FindPeerOwnerInProcNet(local, local).has_value());
        close(accepted);
        close(client);
        close(listener);
    }
}
