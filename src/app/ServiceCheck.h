// torvane --check: what the service would run with here, and whether it
// could run at all.
#pragma once

#include <ostream>
#include <string>

#include "app/Config.h"

namespace app {

// Prints the configuration in force (port, host, origins, hostnames, folders,
// upload hosts and the file each comes from), the libraries, cameras and card
// readers found, and what is missing and why. Returns 0 when the service
// could run: the camera library loads, the port is a number from 1 to 65535
// and free on the listening address, and the private temporary folder is
// safe; 1 otherwise. Takes no lock and starts no server.
int RunServiceCheck(const std::string& programDir, const ConfFiles& conf, std::ostream& out);

// Whether a TCP server could listen on host:port now, as the service would
// (an address that does not parse means 127.0.0.1); the reason when not.
bool PortIsFree(const std::string& host, int port, std::string* why);

}  // namespace app
