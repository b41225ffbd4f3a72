/*
 * Builds a DevicesConfig from the devices file. LoadDevicesConfig finds the file (the
 * LUMARROW_DEVICES variable, else devices.ini beside the loaded library) and loads it as an
 * IniFile with inlineComments set. The Read helpers then fill each part. Each helper starts from
 * the struct's defaults and takes a key only when it is present and parses. Numbers are pulled
 * into range with max or clamp, so a bad value never fails the load. Relative paths are joined to
 * the devices file's folder only after all sections are read.
 */
#include "Config.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "FileIo.h"
#include "FrameSize.h"
#include "torvane/common/Cp936.h"
#include "torvane/common/Folders.h"
#include "torvane/common/IniFile.h"

namespace lumarrow {
namespace {

// Camera 1 defaults to a 1280x720 face camera. Camera 0 and any later camera keep the struct's
// 1920x1080 document source, and cameras past 1 get an empty name. All cameras share the vid.
CameraConfig DefaultCamera(int index) {
    CameraConfig camera;
    if (index == 1) {
        camera.name = "Virtual Face Camera";
        camera.pid = "6367";
        camera.width = 1280;
        camera.height = 720;
        camera.source = "face";
    } else {
        camera.name = index == 0 ? "Virtual Document Camera" : "";
        camera.pid = "6366";
    }
    camera.vid = "0C45";
    return camera;
}

// Absent or empty text gives the fallback, but other text goes through atoi. So "abc" gives 0 and
// "12px" gives 12; callers then apply their max or clamp, e.g. width=abc gives max(16, 0) = 16.
int ReadInt(const common::IniFile& ini, const std::string& section, const std::string& key,
            int fallback) {
    std::string text = ini.Get(section, key, "");
    return text.empty() ? fallback : std::atoi(text.c_str());
}

// Trailing text after a number is accepted ("2.5s" gives 2.5). Empty text, text with no digits,
// and inf or nan give the fallback. Anything else is clamped, e.g. still_warmup=25 gives 10.
double ReadSeconds(const common::IniFile& ini, const std::string& section, const std::string& key,
                   double fallback, double lowest, double highest) {
    const std::string text = ini.Get(section, key, "");
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end == text.c_str() || !std::isfinite(value)) return fallback;
    return std::clamp(value, lowest, highest);
}

// leave, auto, a number, or (where `off` is allowed) off as the value 0;
// anything else keeps `fallback`.
ControlSetting ReadControl(const common::IniFile& ini, const std::string& section,
                           const std::string& key, ControlSetting fallback, bool off = false) {
    const std::string text = ini.Get(section, key, "");
    if (text == "leave") return {ControlSetting::Kind::kLeave, 0};
    if (text == "auto") return {ControlSetting::Kind::kAuto, 0};
    if (text == "off" && off) return {ControlSetting::Kind::kValue, 0};
    // Unlike ReadInt, the whole text must be a decimal integer: "50Hz", or "off" where off is not
    // allowed, leaves the fallback. The range check keeps the cast to int exact.
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return fallback;
    return {ControlSetting::Kind::kValue, static_cast<int>(value)};
}

// The name arrives in UTF-8 and is stored as CP936. The other fields stay as written, and width
// and height are kept at 16 or more.
CameraConfig ReadCamera(const common::IniFile& ini, int index) {
    CameraConfig camera = DefaultCamera(index);
    std::string section = "camera" + std::to_string(index);
    camera.name = common::Utf8ToCp936(ini.Get(section, "name", camera.name));
    camera.vid = ini.Get(section, "vid", camera.vid);
    camera.pid = ini.Get(section, "pid", camera.pid);
    camera.width = std::max(16, ReadInt(ini, section, "width", camera.width));
    camera.height = std::max(16, ReadInt(ini, section, "height", camera.height));
    camera.fps = std::max(0, ReadInt(ini, section, "fps", camera.fps));
    camera.source = ini.Get(section, "source", camera.source);
    camera.barcode = ini.Get(section, "barcode", camera.barcode);
    return camera;
}

// Any real= value but "off" enables real cameras. For virtual=, only the exact words "on" and
// "off" change the kAuto default.
RealCameraSettings ReadRealCameras(const common::IniFile& ini) {
    RealCameraSettings real;
    const std::string section = "cameras";
    real.enabled = ini.Get(section, "real", "auto") != "off";
    const std::string virtualCameras = ini.Get(section, "virtual", "auto");
    if (virtualCameras == "on")
        real.virtualCameras = RealCameraSettings::Virtual::kOn;
    else if (virtualCameras == "off")
        real.virtualCameras = RealCameraSettings::Virtual::kOff;
    Size size;
    if (ParseSize(ini.Get(section, "preview", ""), size)) {
        real.previewWidth = size.width;
        real.previewHeight = size.height;
    }
    // The default "max" is not a size, so stillWidth and stillHeight stay 0x0 unless a WxH parses.
    const std::string still = ini.Get(section, "still", "max");
    if (still == "preview")
        real.stillFromPreview = true;
    else if (ParseSize(still, size)) {
        real.stillWidth = size.width;
        real.stillHeight = size.height;
    }
    real.skipFrames = std::max(0, ReadInt(ini, section, "skip_frames", real.skipFrames));
    real.stillWarmupSeconds =
        ReadSeconds(ini, section, "still_warmup", real.stillWarmupSeconds, 0, 10);
    real.stillFirstFrameSeconds =
        ReadSeconds(ini, section, "still_first_frame", real.stillFirstFrameSeconds, 1, 30);
    const std::string mjpeg = ini.Get(section, "mjpeg", "padded");
    if (mjpeg == "strict")
        real.mjpeg = MjpegCheck::kStrict;
    else if (mjpeg == "tolerant")
        real.mjpeg = MjpegCheck::kTolerant;
    real.stallSeconds = ReadSeconds(ini, section, "stall_timeout", real.stallSeconds, 0.5, 60);
    real.exposure = ReadControl(ini, section, "exposure", real.exposure);
    real.whiteBalance = ReadControl(ini, section, "white_balance", real.whiteBalance);
    real.powerLine = ReadControl(ini, section, "power_line", real.powerLine, true);
    real.focus = ReadControl(ini, section, "focus", real.focus);
    real.cameraZoom = ini.Get(section, "zoom", "camera") != "software";
    // The minimum frame size is kept at 4 bytes or more. The unsigned default passes through int
    // because ReadInt works in int.
    real.mjpegMinimum = static_cast<unsigned long>(
        std::max(4, ReadInt(ini, section, "mjpeg_minimum", static_cast<int>(real.mjpegMinimum))));
    // The fallback here is the literal 4, and the result is held to 2..16: buffers=1 gives 2,
    // buffers=32 gives 16.
    real.buffers = static_cast<unsigned>(std::clamp(ReadInt(ini, section, "buffers", 4), 2, 16));
    return real;
}

// The reader and decoder paths lose surrounding quotes, and an empty reader becomes "auto".
// baud=auto parses through atoi as 0, the value meaning auto. The decoder timeout is held to
// 100..60000 ms.
CardReaderConfig ReadCardReader(const common::IniFile& ini) {
    CardReaderConfig reader;
    reader.port = StripQuotes(ini.Get("idcard", "reader", reader.port));
    if (reader.port.empty()) reader.port = "auto";
    reader.baud = ReadInt(ini, "idcard", "baud", reader.baud);
    reader.usbIds = ini.Get("idcard", "usb_ids", "");
    reader.usbModules = ini.Get("idcard", "usb_modules", "");
    reader.decoder = StripQuotes(ini.Get("idcard", "decoder", ""));
    reader.decoderFunction = ini.Get("idcard", "decoder_function", "");
    reader.decoderConvention = ini.Get("idcard", "decoder_convention", reader.decoderConvention);
    reader.decoderInit = ini.Get("idcard", "decoder_init", "");
    reader.decoderFlag = ReadInt(ini, "idcard", "decoder_flag", reader.decoderFlag);
    reader.decoderTimeoutMs =
        std::clamp(ReadInt(ini, "idcard", "decoder_timeout", reader.decoderTimeoutMs), 100, 60000);
    return reader;
}

SampleCardConfig ReadSampleCard(const common::IniFile& ini) {
    SampleCardConfig sample;
    // An absent key counts as 1, so the card is present. A non-numeric value such as "no" parses
    // as 0 and removes it.
    sample.present = ReadInt(ini, "idcard", "present", 1) != 0;
    // Each field in kCardFields is reached through its member pointer, so an absent key keeps the
    // built-in sample text. These texts stay UTF-8, unlike a camera name.
    for (const NamedCardField& named : kCardFields) {
        std::string& value = sample.card.*named.field;
        value = ini.Get("idcard", named.key, value);
    }
    return sample;
}

IdCardConfig ReadIdCard(const common::IniFile& ini) {
    IdCardConfig idcard;
    idcard.reader = ReadCardReader(ini);
    idcard.sample = ReadSampleCard(ini);
    idcard.font = ini.Get("idcard", "font", idcard.font);
    return idcard;
}

common::IniFile::Options DevicesIniOptions() {
    common::IniFile::Options options;
    options.inlineComments = true;
    return options;
}

// A non-empty LUMARROW_DEVICES wins over the library's own folder.
std::string DevicesFilePath() {
    const char* env = std::getenv("LUMARROW_DEVICES");
    if (env != nullptr && *env != '\0') return env;
    return LibraryDirectory() + "/devices.ini";
}

}  // namespace

// dladdr on this library's own function finds the shared object holding this code. If it fails or
// gives no file name, the current folder "." is used.
std::string LibraryDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&LoadDevicesConfig), &info) == 0 || !info.dli_fname)
        return ".";
    return common::DirectoryOf(info.dli_fname);
}

DevicesConfig LoadDevicesConfig() {
    std::string path = DevicesFilePath();
    common::IniFile ini = common::IniFile::Load(path, DevicesIniOptions());
    DevicesConfig config;
    config.directory = common::DirectoryOf(path);
    // An empty folder becomes "." so later joins such as folder + "/" + name stay relative instead
    // of becoming rooted at "/".
    if (config.directory.empty()) config.directory = ".";
    // Two cameras when count is absent; a negative count gives none. Sections camera0 to
    // camera(count-1) are read in that order.
    int count = std::max(0, ReadInt(ini, "cameras", "count", 2));
    for (int i = 0; i < count; ++i) config.cameras.push_back(ReadCamera(ini, i));
    config.real = ReadRealCameras(ini);
    config.traceFile = ini.Get("trace", "file", "");
    config.holderPhoto = ini.Get("idcard", "photo", "");
    config.idcard = ReadIdCard(ini);
    // A relative decoder path is taken from the folder of devices.ini.
    if (!config.idcard.reader.decoder.empty() && config.idcard.reader.decoder[0] != '/')
        config.idcard.reader.decoder = config.directory + "/" + config.idcard.reader.decoder;
    // The upload timeout is at least one second.
    config.uploadTimeoutSeconds = std::max(1, ReadInt(ini, "upload", "timeout", 20));
    return config;
}

}  // namespace lumarrow
