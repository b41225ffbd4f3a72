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
    // "document", "face", or a folder of JPEG/PNG files (relative to the
    // folder of devices.ini).
    std::string source = "document";
    // What the document's QR code and Code 128 barcode carry.
    std::string barcode = "TORVANE-0001";
};

struct DevicesConfig {
    std::vector<CameraConfig> cameras;
    std::string traceFile;
    // [idcard] photo: the card holder's photo file, shown by the face scene;
    // empty for the drawn placeholder.
    std::string holderPhoto;
    // [upload] timeout: seconds an upload may take as a whole.
    int uploadTimeoutSeconds = 20;
    // The folder of the devices file, without a trailing '/'.
    std::string directory;
};

// Reads $LUMARROW_DEVICES, else devices.ini next to the library; a missing
// file gives the default devices.
DevicesConfig LoadDevicesConfig();

// The folder this library was loaded from, without a trailing '/'.
std::string LibraryDirectory();

}  // namespace lumarrow
