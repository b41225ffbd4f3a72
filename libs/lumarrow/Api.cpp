// The exported C functions of libLumarrow.so: the call trace, then a hand-over
// to the library's objects. No exception leaves this file.
//
// \context The card functions (KqReadIDCard, the KqGetID* getters,
// KqMakeIDCard*) are called on the program's card thread, the others on its
// GUI thread, so both at once: the two groups share only TheLibrary()
// (made once, under std::call_once) and the trace (its own mutex); the card
// reader is touched by the card functions alone. The video callback runs on
// each camera's stream thread.
#include <strings.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "Barcode.h"
#include "Base64.h"
#include "FileIo.h"
#include "Library.h"
#include "LogTopics.h"
#include "Text.h"
#include "Trace.h"
#include "Upload.h"
#include "torvane/devices/Lumarrow.h"

using lumarrow::Camera;
using lumarrow::FindCamera;
using lumarrow::TraceLine;

namespace {

void EnsureInit() { lumarrow::TheLibrary(); }

// Runs `work`; an exception becomes `failure` (and a line on standard error).
template <typename Result, typename Work>
Result Guarded(Result failure, Work work) {
    try {
        return work();
    } catch (const std::exception& e) {
        // A failure may name a file or address a page gave: the logger
        // escapes it.
        common::Log(lumarrow::kCameraLog) << "libLumarrow: " << e.what();
    } catch (...) {
        common::Log(lumarrow::kCameraLog) << "libLumarrow: unknown failure";
    }
    return failure;
}

// Applies `change` to the settings of camera `index`: 0, or -1 without camera.
template <typename Change>
int ChangeSettings(int index, Change change) {
    Camera* camera = FindCamera(index);
    if (camera == nullptr) return -1;
    camera->ChangeSettings(change);
    return 0;
}

lumarrow::IdCardReader& Reader() { return *lumarrow::TheLibrary().cardReader; }

// A text of the card reader, or an empty text when it fails.
template <typename Get>
const char* CardText(const char* function, Get get) {
    EnsureInit();
    TraceLine(function).Write();
    return Guarded<const char*>("", [&] { return get(Reader()).c_str(); });
}

const char* CardField(const char* function, lumarrow::CardField field) {
    return CardText(function, [field](lumarrow::IdCardReader& r) -> const std::string& {
        return r.Field(field);
    });
}

std::string UploadFileName() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[40];
    std::strftime(name, sizeof name, "IMG_%Y%m%d_%H%M%S.jpg", &local);
    return name;
}

}  // namespace

extern "C" {

int KqInit(void) {
    EnsureInit();
    TraceLine("KqInit").Write();
    return 0;
}

int KqGetCameraCount(void) {
    EnsureInit();
    TraceLine("KqGetCameraCount").Write();
    return Guarded(static_cast<int>(lumarrow::TheLibrary().cameras.size()), [] {
        lumarrow::AddNewRealCameras();
        return static_cast<int>(lumarrow::TheLibrary().cameras.size());
    });
}

const char* KqGetCameraName(int index) {
    EnsureInit();
    TraceLine("KqGetCameraName").Int(index).Write();
    Camera* camera = FindCamera(index);
    return camera ? camera->config().name.c_str() : "";
}

int KqOpenCamera(int index, void* hwnd) {
    EnsureInit();
    TraceLine("KqOpenCamera").Int(index).Pointer(hwnd, "hwnd").Write();
    return Guarded(-1, [&] {
        Camera* camera = FindCamera(index);
        if (camera == nullptr) return -1;
        lumarrow::StopStreamsAtExit();
        return camera->Open() ? 0 : -1;
    });
}

int KqSetVideoBase64CB(int index, KqVideoCallback callback) {
    EnsureInit();
    TraceLine("KqSetVideoBase64CB")
        .Int(index)
        .Pointer(reinterpret_cast<void*>(callback), "cb")
        .Write();
    Camera* camera = FindCamera(index);
    if (camera == nullptr) return -1;
    camera->SetCallback(callback);
    return 0;
}

int KqCloseCamera(int index) {
    EnsureInit();
    TraceLine("KqCloseCamera").Int(index).Write();
    return Guarded(-1, [&] {
        Camera* camera = FindCamera(index);
        return camera && camera->Close() ? 0 : -1;
    });
}

int KqCapture(int index, const char* path) {
    EnsureInit();
    TraceLine("KqCapture").Int(index).Text(path).Write();
    return Guarded(-1, [&] {
        Camera* camera = FindCamera(index);
        return camera && camera->CaptureToFile(lumarrow::StripQuotes(path)) ? 0 : -1;
    });
}

const char* KqGetImageBase64(int index) {
    EnsureInit();
    TraceLine("KqGetImageBase64").Int(index).Write();
    static std::string text;
    text.clear();
    Guarded(false, [&] {
        Camera* camera = FindCamera(index);
        if (camera) camera->StillBase64(text);
        return true;
    });
    return text.c_str();
}

const char* KqCapture2HttpServer(int index, const char* url) {
    EnsureInit();
    TraceLine("KqCapture2HttpServer").Int(index).Text(url).Write();
    static std::string answer;
    answer = Guarded(std::string("Upload failed: internal error"), [&] {
        Camera* camera = FindCamera(index);
        if (camera == nullptr)
            return std::string("Upload failed: no camera ") + std::to_string(index);
        std::vector<unsigned char> jpeg;
        camera->StillJpeg(jpeg);
        lumarrow::UploadResult result =
            lumarrow::UploadJpeg(lumarrow::StripQuotes(url), jpeg, UploadFileName(),
                                 lumarrow::TheLibrary().devices.uploadTimeoutSeconds);
        return lumarrow::ToProgramText(result.text);
    });
    return answer.c_str();
}

const char* KqConvertBase64(const char* path) {
    EnsureInit();
    TraceLine("KqConvertBase64").Text(path).Write();
    static std::vector<unsigned char> bytes;
    static std::string text;
    text.clear();
    Guarded(false, [&] {
        if (lumarrow::ReadWholeFile(lumarrow::StripQuotes(path), bytes))
            lumarrow::EncodeBase64(bytes.data(), bytes.size(), text);
        return true;
    });
    return text.c_str();
}

int KqSetJpgQuality(int index, int quality) {
    EnsureInit();
    TraceLine("KqSetJpgQuality").Int(index).Int(quality).Write();
    return ChangeSettings(index, [quality](lumarrow::Settings& s) {
        s.quality = std::clamp(quality, 1, 100);
        s.qualityChosen = true;
    });
}

int KqSetColorMode(int index, int mode) {
    EnsureInit();
    TraceLine("KqSetColorMode").Int(index).Int(mode).Write();
    if (mode < 0 || mode > 2) return -1;
    return ChangeSettings(
        index, [mode](lumarrow::Settings& s) { s.color = static_cast<lumarrow::ColorMode>(mode); });
}

int KqEnableAutoRotate(int index, int enable) {
    EnsureInit();
    TraceLine("KqEnableAutoRotate").Int(index).Int(enable).Write();
    return ChangeSettings(index, [enable](lumarrow::Settings& s) { s.autoRotate = enable != 0; });
}

int KqEnableCleanBorder(int index, int enable, int reserved) {
    EnsureInit();
    TraceLine("KqEnableCleanBorder").Int(index).Int(enable).Int(reserved).Write();
    return ChangeSettings(index, [enable](lumarrow::Settings& s) { s.cleanBorder = enable != 0; });
}

int KqRotateLeft(int index) {
    EnsureInit();
    TraceLine("KqRotateLeft").Int(index).Write();
    return ChangeSettings(index,
                          [](lumarrow::Settings& s) { s.quarterTurns = (s.quarterTurns + 3) % 4; });
}

int KqRotateRight(int index) {
    EnsureInit();
    TraceLine("KqRotateRight").Int(index).Write();
    return ChangeSettings(index,
                          [](lumarrow::Settings& s) { s.quarterTurns = (s.quarterTurns + 1) % 4; });
}

int KqZoomIn(int index) {
    EnsureInit();
    TraceLine("KqZoomIn").Int(index).Write();
    return ChangeSettings(index, [](lumarrow::Settings& s) {
        s.zoomStep = std::min(s.zoomStep + 1, lumarrow::Settings::kMaxZoomStep);
    });
}

int KqZoomOut(int index) {
    EnsureInit();
    TraceLine("KqZoomOut").Int(index).Write();
    return ChangeSettings(index,
                          [](lumarrow::Settings& s) { s.zoomStep = std::max(s.zoomStep - 1, 0); });
}

int KqGetCamIndex(const char* vid, const char* pid) {
    EnsureInit();
    TraceLine("KqGetCamIndex").Text(vid).Text(pid).Write();
    if (vid == nullptr || pid == nullptr) return -1;
    const auto& cameras = lumarrow::TheLibrary().cameras;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const lumarrow::CameraConfig& config = cameras[i]->config();
        if (strcasecmp(config.vid.c_str(), vid) == 0 && strcasecmp(config.pid.c_str(), pid) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

bool KqReadIDCard(void) {
    EnsureInit();
    TraceLine("KqReadIDCard").Write();
    return Guarded(false, [] { return Reader().Read(); });
}

using lumarrow::CardRecord;
using lumarrow::IdCardReader;

const char* KqGetIDName(void) { return CardField("KqGetIDName", &CardRecord::name); }
const char* KqGetIDSex(void) { return CardField("KqGetIDSex", &CardRecord::sex); }
const char* KqGetIDNation(void) { return CardField("KqGetIDNation", &CardRecord::nation); }
const char* KqGetIDBirthFull(void) { return CardField("KqGetIDBirthFull", &CardRecord::birth); }
const char* KqGetIDAddress(void) { return CardField("KqGetIDAddress", &CardRecord::address); }
const char* KqGetIDNum(void) { return CardField("KqGetIDNum", &CardRecord::number); }
const char* KqGetIDDepart(void) { return CardField("KqGetIDDepart", &CardRecord::department); }
const char* KqGetIDTermDay(void) { return CardField("KqGetIDTermDay", &CardRecord::term); }

const char* KqGetIDHeadImageBase64(void) {
    return CardText("KqGetIDHeadImageBase64",
                    [](IdCardReader& r) -> const std::string& { return r.PhotoBase64(); });
}

const char* KqMakeIDCardBase64(void) {
    return CardText("KqMakeIDCardBase64",
                    [](IdCardReader& r) -> const std::string& { return r.SheetBase64(); });
}

const char* KqMakeIDCardFrontBase64(void) {
    return CardText("KqMakeIDCardFrontBase64",
                    [](IdCardReader& r) -> const std::string& { return r.FrontBase64(); });
}

const char* KqMakeIDCardBackBase64(void) {
    return CardText("KqMakeIDCardBackBase64",
                    [](IdCardReader& r) -> const std::string& { return r.BackBase64(); });
}

const char* KqGetIDHeadImagePath(void) {
    return CardText("KqGetIDHeadImagePath",
                    [](IdCardReader& r) -> const std::string& { return r.PhotoPath(); });
}

// Beyond the card functions' contract: `torvane --check` asks for the real
// card reader when the library it loads has this function.
const char* LumarrowDescribeIdCardReader(void) {
    EnsureInit();
    static std::string text;
    text = Guarded(std::string("(failed)"), [] { return Reader().DescribeRealReader(); });
    return text.c_str();
}

// Beyond the contract: why camera `index`'s last still had to be smaller than
// its full size (empty when it was not), for pages that asked for notices;
// and, for `torvane --check`, whether a still would have its full size now.
const char* LumarrowStillFallback(int index) {
    EnsureInit();
    static std::string text;
    text = Guarded(std::string(), [&] {
        Camera* camera = FindCamera(index);
        return camera ? camera->StillFallback() : std::string();
    });
    return text.c_str();
}

const char* LumarrowProbeStill(int index) {
    EnsureInit();
    static std::string text;
    text = Guarded(std::string("(failed)"), [&] {
        Camera* camera = FindCamera(index);
        return camera ? camera->ProbeStill() : std::string();
    });
    return text.c_str();
}

const char* KqReadBarcode(int index) {
    EnsureInit();
    TraceLine("KqReadBarcode").Int(index).Write();
    static std::string text;
    text.clear();
    Guarded(false, [&] {
        Camera* camera = FindCamera(index);
        if (camera == nullptr) return false;
        static cv::Mat picture;
        camera->StillPixels(picture);
        text = lumarrow::BarcodeResultText(lumarrow::ReadBarcodes(picture));
        return true;
    });
    return text.c_str();
}

int KqClearPDFPool(void) {
    EnsureInit();
    TraceLine("KqClearPDFPool").Write();
    lumarrow::TheLibrary().pdfPool.Clear();
    return 0;
}

int KqAddPdfImageFile(const char* path) {
    EnsureInit();
    TraceLine("KqAddPdfImageFile").Text(path).Write();
    return Guarded(-1, [&] {
        return lumarrow::TheLibrary().pdfPool.Add(lumarrow::StripQuotes(path)) ? 0 : -1;
    });
}

int KqCreatePDF(const char* path) {
    EnsureInit();
    TraceLine("KqCreatePDF").Text(path).Write();
    return Guarded(-1, [&] {
        return lumarrow::TheLibrary().pdfPool.Create(lumarrow::StripQuotes(path)) > 0 ? 0 : -1;
    });
}

}  // extern "C"
