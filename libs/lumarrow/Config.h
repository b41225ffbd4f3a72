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

// [idcard]: the virtual identity-card reader and the card on it. Texts are
// UTF-8 here; the reader hands them to the program in CP936.
struct IdCardConfig {
    bool present = true;
    std::string name = "张样本";
    std::string sex = "女";
    std::string nation = "汉";
    std::string birth = "1990-01-01";
    std::string address = "示例省样本市演示区测试路1号";
    std::string number = "000000199001010000";
    std::string department = "样本市公安局演示分局";
    std::string term = "2020.01.01-2040.01.01";
    // A font file with CJK glyphs for the composed card images; empty: the
    // first of the usual system fonts that exists.
    std::string font;
};

struct DevicesConfig {
    std::vector<CameraConfig> cameras;
    std::string traceFile;
    // [idcard] photo: the card holder's photo file, shown by the face scene
    // and carried by the card; empty for the built-in sample.
    std::string holderPhoto;
    IdCardConfig idcard;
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
