// devices.ini: the virtual devices the library serves.
#pragma once

#include <string>
#include <vector>

namespace lumarrow {

struct CameraConfig {
    std::string name;  // CP936
    std::string vid;
    std::string pid;
    int width = 1920;
    int height = 1080;
    int fps = 15;
    std::string source = "document";
};

struct DevicesConfig {
    std::vector<CameraConfig> cameras;
    std::string traceFile;
};

// Reads $LUMARROW_DEVICES, else devices.ini next to the library; a missing
// file gives the default devices.
DevicesConfig LoadDevicesConfig();

// The folder this library was loaded from, without a trailing '/'.
std::string LibraryDirectory();

}  // namespace lumarrow
