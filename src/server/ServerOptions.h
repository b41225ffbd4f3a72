// Settings of the server, read from conf.ini before it starts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "server/OriginPolicy.h"
#include "server/SendBudget.h"
#include "server/ServerTypes.h"

namespace server {

struct ServerOptions {
    int port = 0;
    std::string host = "127.0.0.1";
    OriginPolicy origins;
    bool logFrames = false;
    // Further names of this machine that a handshake's Host may carry.
    std::vector<std::string> hostnames;
    // Hosts that captures may be uploaded to besides the page's own ("*": any).
    std::vector<std::string> uploadHosts;
    // Unsent bytes all connections together may hold (SendBudget.h).
    std::size_t sendQueueLimit = kDefaultSendBudget;
};

}  // namespace server
