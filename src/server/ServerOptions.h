// Settings of the server, read from conf.ini before it starts.
#pragma once

#include <string>

#include "server/OriginPolicy.h"

struct ServerOptions {
    int port = 0;
    std::string host = "127.0.0.1";
    OriginPolicy origins;
    bool logFrames = false;
};
