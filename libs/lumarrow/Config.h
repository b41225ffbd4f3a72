// devices.ini: the devices the library serves: real cameras found through
// V4L2, and virtual ones.
#pragma once

#include <string>
#include <vector>

#include "CardRecord.h"
#include "MjpegCheck.h"

namespace lumarrow {

struct CameraConfig {
    std::string name;  // CP936
    std::string vid;
    std::string pid;
    int width = 1920;
    int height = 1080;
    int fps = 15;
    // "document", "face", or a folder of JPEG/PNG files (relative to the
    // folder of devices.ini); "v4l2" for a real camera.
    std::string source = "document";
    // A real camera: its node when found, and what recognises it again.
    std::string node;
    std::string identity;
    // What the document's QR code and Code 128 barcode carry.
    std::string barcode = "TORVANE-0001";
};

// [idcard], the real identity-card reader: on a serial port or USB bulk
// pipes, and the maker's photo decoder.
struct CardReaderConfig {
    // reader=auto: a real reader on a serial port of the listed USB ids when
    // one answers, else the virtual card (when present); off: the virtual
    // card only; a port (/dev/ttyACM0): the reader there only.
    std::string port = "auto";
    int baud = 0;            // baud=auto (0): the first rate the module answers at
    std::string usbIds;      // usb_ids=vvvv:pppp,...; empty: the built-in list
    std::string usbModules;  // usb_modules=vvvv:pppp,...: modules on USB bulk pipes
    // The reader maker's photo decoder (a library, relative to the folder of
    // devices.ini), its function and calling convention (auto, buffer-bmp,
    // buffer-raw, buffer-raw-flag, file), the function to call first with
    // the decoder's folder, the int its flag or interface argument takes;
    // the time it may take.
    std::string decoder;
    std::string decoderFunction;
    std::string decoderConvention = "auto";
    std::string decoderInit;
    int decoderFlag = 0;
    int decoderTimeoutMs = 3000;
};

// [idcard], the virtual card: on the reader or not, and its fields (an
// obviously fictitious sample person by default).
struct SampleCardConfig {
    bool present = true;
    CardRecord card{"张样本",
                    "女",
                    "汉",
                    "1990-01-01",
                    "示例省样本市演示区测试路1号",
                    "000000199001010000",
                    "样本市公安局演示分局",
                    "2020.01.01-2040.01.01"};
};

// [idcard]: the reader, the sample card and the card pictures' font. Texts
// are UTF-8 here; the reader hands them to the program in CP936.
struct IdCardConfig {
    CardReaderConfig reader;
    SampleCardConfig sample;
    // A font file with CJK glyphs for the composed card images; empty: the
    // first of the usual system fonts that exists.
    std::string font;
};

// A camera control as devices.ini sets it: left as the camera has it, set to
// automatic, or set to a value.
struct ControlSetting {
    enum class Kind { kLeave, kAuto, kValue };
    Kind kind = Kind::kLeave;
    int value = 0;
};

// [cameras]: how real cameras are found and used.
struct RealCameraSettings {
    enum class Virtual { kAuto, kOn, kOff };
    bool enabled = true;  // real=auto; real=off never looks for cameras
    // virtual=auto: the virtual cameras only when no real camera is present
    // at the first listing.
    Virtual virtualCameras = Virtual::kAuto;
    unsigned previewWidth = 1920;  // preview=WxH: the largest preview size
    unsigned previewHeight = 1080;
    double previewMinimumFps = 15;
    double previewMaximumFps = 30;  // the fastest rate asked for
    // still=max (0x0), preview (stillFromPreview) or WxH.
    unsigned stillWidth = 0;
    unsigned stillHeight = 0;
    bool stillFromPreview = false;
    int skipFrames = 2;  // frames dropped after each start of streaming
    // still_warmup=: seconds a still waits at most for the picture to settle
    // (its mean brightness steady), counted from the first frame after the
    // switch to the still's mode.
    double stillWarmupSeconds = 2.0;
    // still_first_frame=: seconds the first frame after that switch may take
    // (a large sensor reconfigures: 2.6 to 4 s are common).
    double stillFirstFrameSeconds = 8.0;
    // mjpeg=strict: the EOI must end the frame; padded: bytes after the EOI
    // are ignored; tolerant: a frame cut short is closed as well.
    MjpegCheck mjpeg = MjpegCheck::kPadded;
    unsigned long mjpegMinimum = 256;  // bytes below which a frame is rejected
    unsigned buffers = 4;
    // stall_timeout=: seconds without a frame (3 frame intervals when that is
    // longer) before the stream is restarted.
    double stallSeconds = 2.0;
    // Controls set at each open; see devices.ini.
    ControlSetting exposure{ControlSetting::Kind::kAuto, 0};
    ControlSetting whiteBalance{ControlSetting::Kind::kAuto, 0};
    ControlSetting powerLine{ControlSetting::Kind::kValue, 50};  // Hz; 0: off
    ControlSetting focus;                                        // left as it is
    bool cameraZoom = true;  // zoom=camera: the camera's zoom control where it has one
};

struct DevicesConfig {
    // The virtual cameras of devices.ini.
    std::vector<CameraConfig> cameras;
    RealCameraSettings real;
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
