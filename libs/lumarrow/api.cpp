// The exported C functions of libLumarrow.so: the call trace, then a hand-over
// to the library's objects. No exception leaves this file.
//
// Camera streaming, capture, the card reader, barcodes and PDF are not built
// yet: those functions report failure or give an empty text.
#include <strings.h>

#include <mutex>
#include <string>

#include "Lumarrow.h"
#include "config.h"
#include "trace.h"

using lumarrow::TraceLine;

namespace {

std::once_flag initOnce;
lumarrow::DevicesConfig devices;

// Each returned text lives in a slot of its function until the next call.
const char* Keep(std::string& slot, std::string value) {
    slot = std::move(value);
    return slot.c_str();
}

bool ValidCamera(int index) {
    return index >= 0 && static_cast<std::size_t>(index) < devices.cameras.size();
}

void EnsureInit() {
    std::call_once(initOnce, [] {
        devices = lumarrow::LoadDevicesConfig();
        lumarrow::OpenTrace(devices.traceFile);
    });
}

const char* EmptyText(const char* function) {
    EnsureInit();
    TraceLine(function).Write();
    return "";
}

int CameraFailure(const char* function, int index) {
    EnsureInit();
    TraceLine(function).Int(index).Write();
    return -1;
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
    return static_cast<int>(devices.cameras.size());
}

const char* KqGetCameraName(int index) {
    EnsureInit();
    TraceLine("KqGetCameraName").Int(index).Write();
    static std::string slot;
    return Keep(slot, ValidCamera(index) ? devices.cameras[index].name : "");
}

int KqOpenCamera(int index, void* hwnd) {
    EnsureInit();
    TraceLine("KqOpenCamera").Int(index).Pointer(hwnd, "hwnd").Write();
    return -1;
}

int KqSetVideoBase64CB(int index, KqVideoCallback callback) {
    EnsureInit();
    TraceLine("KqSetVideoBase64CB")
        .Int(index)
        .Pointer(reinterpret_cast<void*>(callback), "cb")
        .Write();
    return -1;
}

int KqCloseCamera(int index) { return CameraFailure("KqCloseCamera", index); }

int KqCapture(int index, const char* path) {
    EnsureInit();
    TraceLine("KqCapture").Int(index).Text(path).Write();
    return -1;
}

const char* KqGetImageBase64(int index) {
    EnsureInit();
    TraceLine("KqGetImageBase64").Int(index).Write();
    return "";
}

const char* KqCapture2HttpServer(int index, const char* url) {
    EnsureInit();
    TraceLine("KqCapture2HttpServer").Int(index).Text(url).Write();
    return "";
}

const char* KqConvertBase64(const char* path) {
    EnsureInit();
    TraceLine("KqConvertBase64").Text(path).Write();
    return "";
}

int KqSetJpgQuality(int index, int quality) {
    EnsureInit();
    TraceLine("KqSetJpgQuality").Int(index).Int(quality).Write();
    return -1;
}

int KqSetColorMode(int index, int mode) {
    EnsureInit();
    TraceLine("KqSetColorMode").Int(index).Int(mode).Write();
    return -1;
}

int KqEnableAutoRotate(int index, int enable) {
    EnsureInit();
    TraceLine("KqEnableAutoRotate").Int(index).Int(enable).Write();
    return -1;
}

int KqEnableCleanBorder(int index, int enable, int reserved) {
    EnsureInit();
    TraceLine("KqEnableCleanBorder").Int(index).Int(enable).Int(reserved).Write();
    return -1;
}

int KqRotateLeft(int index) { return CameraFailure("KqRotateLeft", index); }
int KqRotateRight(int index) { return CameraFailure("KqRotateRight", index); }
int KqZoomIn(int index) { return CameraFailure("KqZoomIn", index); }
int KqZoomOut(int index) { return CameraFailure("KqZoomOut", index); }

int KqGetCamIndex(const char* vid, const char* pid) {
    EnsureInit();
    TraceLine("KqGetCamIndex").Text(vid).Text(pid).Write();
    if (vid == nullptr || pid == nullptr) return -1;
    for (std::size_t i = 0; i < devices.cameras.size(); ++i) {
        const lumarrow::CameraConfig& camera = devices.cameras[i];
        if (strcasecmp(camera.vid.c_str(), vid) == 0 && strcasecmp(camera.pid.c_str(), pid) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

bool KqReadIDCard(void) {
    EnsureInit();
    TraceLine("KqReadIDCard").Write();
    return false;
}

const char* KqGetIDName(void) { return EmptyText("KqGetIDName"); }
const char* KqGetIDSex(void) { return EmptyText("KqGetIDSex"); }
const char* KqGetIDNation(void) { return EmptyText("KqGetIDNation"); }
const char* KqGetIDBirthFull(void) { return EmptyText("KqGetIDBirthFull"); }
const char* KqGetIDAddress(void) { return EmptyText("KqGetIDAddress"); }
const char* KqGetIDNum(void) { return EmptyText("KqGetIDNum"); }
const char* KqGetIDDepart(void) { return EmptyText("KqGetIDDepart"); }
const char* KqGetIDTermDay(void) { return EmptyText("KqGetIDTermDay"); }
const char* KqGetIDHeadImageBase64(void) { return EmptyText("KqGetIDHeadImageBase64"); }
const char* KqMakeIDCardBase64(void) { return EmptyText("KqMakeIDCardBase64"); }
const char* KqMakeIDCardFrontBase64(void) { return EmptyText("KqMakeIDCardFrontBase64"); }
const char* KqMakeIDCardBackBase64(void) { return EmptyText("KqMakeIDCardBackBase64"); }
const char* KqGetIDHeadImagePath(void) { return EmptyText("KqGetIDHeadImagePath"); }

const char* KqReadBarcode(int index) {
    EnsureInit();
    TraceLine("KqReadBarcode").Int(index).Write();
    return "";
}

int KqClearPDFPool(void) {
    EnsureInit();
    TraceLine("KqClearPDFPool").Write();
    return 0;
}

int KqAddPdfImageFile(const char* path) {
    EnsureInit();
    TraceLine("KqAddPdfImageFile").Text(path).Write();
    return -1;
}

int KqCreatePDF(const char* path) {
    EnsureInit();
    TraceLine("KqCreatePDF").Text(path).Write();
    return -1;
}

}  // extern "C"
