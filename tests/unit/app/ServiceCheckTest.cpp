// What --check asks of the machine: whether the service's port is free.
#include <gtest/gtest.h>

#include <string>

#include "app/ServiceCheck.h"
#include "support/Ports.h"

TEST(ServiceCheck, APortInUseIsNotFreeAndSaysWhy) {
    torvane_test::LoopbackListener listener;
    int port = listener.port();

    std::string why;
    EXPECT_FALSE(app::PortIsFree("127.0.0.1", port, &why));
    EXPECT_NE(why.find("cannot listen on 127.0.0.1 port " + std::to_string(port)),
              std::string::npos)
        << why;
    EXPECT_NE(why.find("already running"), std::string::npos) << why;
    // A host that does not parse stands for 127.0.0.1, as in the server.
    EXPECT_FALSE(app::PortIsFree("not-an-address", port, nullptr));
    listener.Close();
    EXPECT_TRUE(app::PortIsFree("127.0.0.1", port, &why));
}
