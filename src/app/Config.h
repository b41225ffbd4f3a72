// conf.ini in the program directory: [info] port, and the server's
// safety settings host, origins and log_frames.
#pragma once

#include <string>
#include <vector>

#include "server/ServerOptions.h"

// The port as atoi of at most 19 characters of [info] port (default 39830).
int ReadPort(const std::string& confPath);

// [files] folders: the only folders pages may name files in (empty: any).
std::vector<std::string> ReadAllowedFolders(const std::string& confPath);

// Everything the server needs, the port included.
ServerOptions ReadServerOptions(const std::string& confPath);
