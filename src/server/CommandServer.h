// The one WebSocket server of the process, the CommandServer, and its thread.
#pragma once

#include <string>

#include "OriginPolicy.h"

// Settings of the server, read from conf.ini before the thread starts.
struct ServerOptions {
    std::string host = "127.0.0.1";
    OriginPolicy origins;
    bool logFrames = false;
};

extern int g_nPort;
extern ServerOptions g_serverOptions;

// The server thread's entry: builds the CommandServer, listens on g_nPort and
// runs its event loop until it is stopped or fails.
// \context server thread
void ServerThreadProc(void* parameter);

// Makes the server thread's event loop end soon (also before it has started
// running); the thread then clears the active client and destroys the
// server. \context any thread
void StopCommandServer();
