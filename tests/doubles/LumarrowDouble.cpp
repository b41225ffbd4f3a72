// A stand-in for libLumarrow.so that records every call in the call trace
// and answers what the test's settings ($LUMARROW_DOUBLE) say:
//   [trace] file=         where the calls go
//   [cameras] count=, name<i>=
//   [frames] size=, fps=  an open camera with a callback streams frames of
//                         `size` Base64 characters ("F<n>:" then filler)
//            pause_after=, pause_ms=  after that many frames the stream sends
//                         nothing for pause_ms (a camera pulled out and back)
//   [texts] <function>=   the text a function returns (<null> for null)
//   [results] KqReadIDCard=, KqGetCamIndex=
//   [capture] write=1     KqCapture writes a small file at its path ("captured into <path>")
//   [delay] <function>=   milliseconds a text function takes (a slow device)
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "DoubleConfig.h"
#include "Trace.h"
#include "torvane/devices/Lumarrow.h"

using lumarrow::TraceLine;

namespace {

const DoubleConfig& Config() {
    static const DoubleConfig config("LUMARROW_DOUBLE");
    return config;
}

void EnsureTrace() {
    static std::once_flag once;
    std::call_once(once, [] { lumarrow::OpenTrace(Config().Get("trace", "file")); });
}

// Text results live until the next call of the same function.
const char* Answer(const char* function) {
    static std::mutex mutex;
    static std::map<std::string, std::string> slots;
    int delay = Config().GetInt("delay", function, 0);
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (Config().IsNull("texts", function)) return nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    std::string& slot = slots[function];
    slot = Config().Text("texts", function);
    return slot.c_str();
}

// One streaming camera: a thread calling the callback until stopped.
class Stream {
  public:
    Stream(int index, KqVideoCallback callback) : index_(index) {
        thread_ = std::thread([this, callback] { Run(callback); });
    }
    ~Stream() {
        stop_ = true;
        thread_.join();
    }

  private:
    void Run(KqVideoCallback callback) {
        std::size_t size = static_cast<std::size_t>(Config().GetInt("frames", "size", 64));
        int fps = Config().GetInt("frames", "fps", 30);
        // Filled once; each frame only rewrites its counter at the front, so
        // that making frames costs next to nothing against sending them.
        std::string frame(size, 'A');
        const long pauseAfter = Config().GetInt("frames", "pause_after", -1);
        const auto pause = std::chrono::milliseconds(Config().GetInt("frames", "pause_ms", 0));
        for (unsigned long n = 0; !stop_; ++n) {
            if (pauseAfter >= 0 && n == static_cast<unsigned long>(pauseAfter)) Sleep(pause);
            std::string head = "F" + std::to_string(n) + ":" + std::to_string(index_) + ":";
            if (head.size() > frame.size()) frame.resize(head.size());
            frame.replace(0, head.size(), head);
            callback(frame.c_str());
            if (fps > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(1000000 / fps));
            else
                std::this_thread::yield();
        }
    }

    // Sleeps in short steps, so that closing the camera never waits for a pause.
    void Sleep(std::chrono::milliseconds total) {
        auto until = std::chrono::steady_clock::now() + total;
        while (!stop_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    int index_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Cameras that are open and the callbacks set for them. Streams end when the
// library is unloaded, also at process exit.
struct Cameras {
    std::mutex mutex;
    std::map<int, bool> open;
    std::map<int, KqVideoCallback> callbacks;
    std::map<int, std::unique_ptr<Stream>> streams;

    void Update(int index) {
        bool wanted = open[index] && callbacks[index] != nullptr;
        if (wanted && !streams[index])
            streams[index] = std::make_unique<Stream>(index, callbacks[index]);
        if (!wanted) streams[index].reset();
    }
};

Cameras& TheCameras() {
    static Cameras cameras;
    return cameras;
}

int CameraCall(const char* function, int index) {
    EnsureTrace();
    TraceLine(function).Int(index).Write();
    return 0;
}

const char* TextCall(const char* function) {
    EnsureTrace();
    TraceLine(function).Write();
    return Answer(function);
}

}  // namespace

extern "C" {

int KqInit(void) {
    EnsureTrace();
    TraceLine("KqInit").Write();
    return 0;
}

int KqGetCameraCount(void) {
    EnsureTrace();
    TraceLine("KqGetCameraCount").Write();
    return Config().GetInt("cameras", "count", 0);
}

const char* KqGetCameraName(int index) {
    EnsureTrace();
    TraceLine("KqGetCameraName").Int(index).Write();
    static std::string slot;
    slot = Config().Text("cameras", "name" + std::to_string(index));
    return slot.c_str();
}

int KqOpenCamera(int index, void* hwnd) {
    EnsureTrace();
    TraceLine("KqOpenCamera").Int(index).Pointer(hwnd, "hwnd").Write();
    std::lock_guard<std::mutex> lock(TheCameras().mutex);
    TheCameras().open[index] = true;
    TheCameras().Update(index);
    return 0;
}

int KqSetVideoBase64CB(int index, KqVideoCallback callback) {
    EnsureTrace();
    TraceLine("KqSetVideoBase64CB")
        .Int(index)
        .Pointer(reinterpret_cast<void*>(callback), "cb")
        .Write();
    std::lock_guard<std::mutex> lock(TheCameras().mutex);
    TheCameras().callbacks[index] = callback;
    TheCameras().Update(index);
    return 0;
}

int KqCloseCamera(int index) {
    EnsureTrace();
    TraceLine("KqCloseCamera").Int(index).Write();
    std::lock_guard<std::mutex> lock(TheCameras().mutex);
    TheCameras().open[index] = false;
    TheCameras().Update(index);
    return 0;
}

int KqCapture(int index, const char* path) {
    EnsureTrace();
    TraceLine("KqCapture").Int(index).Text(path).Write();
    if (Config().GetInt("capture", "write", 0) != 0 && path != nullptr)
        std::ofstream(path, std::ios::binary) << "captured into " << path;
    return 0;
}

const char* KqGetImageBase64(int index) {
    CameraCall("KqGetImageBase64", index);
    return Answer("KqGetImageBase64");
}

const char* KqCapture2HttpServer(int index, const char* url) {
    EnsureTrace();
    TraceLine("KqCapture2HttpServer").Int(index).Text(url).Write();
    return Answer("KqCapture2HttpServer");
}

const char* KqConvertBase64(const char* path) {
    EnsureTrace();
    TraceLine("KqConvertBase64").Text(path).Write();
    return Answer("KqConvertBase64");
}

int KqSetJpgQuality(int index, int quality) {
    EnsureTrace();
    TraceLine("KqSetJpgQuality").Int(index).Int(quality).Write();
    return 0;
}

int KqSetColorMode(int index, int mode) {
    EnsureTrace();
    TraceLine("KqSetColorMode").Int(index).Int(mode).Write();
    return 0;
}

int KqEnableAutoRotate(int index, int enable) {
    EnsureTrace();
    TraceLine("KqEnableAutoRotate").Int(index).Int(enable).Write();
    return 0;
}

int KqEnableCleanBorder(int index, int enable, int reserved) {
    EnsureTrace();
    TraceLine("KqEnableCleanBorder").Int(index).Int(enable).Int(reserved).Write();
    return 0;
}

int KqRotateLeft(int index) { return CameraCall("KqRotateLeft", index); }
int KqRotateRight(int index) { return CameraCall("KqRotateRight", index); }
int KqZoomIn(int index) { return CameraCall("KqZoomIn", index); }
int KqZoomOut(int index) { return CameraCall("KqZoomOut", index); }

int KqGetCamIndex(const char* vid, const char* pid) {
    EnsureTrace();
    TraceLine("KqGetCamIndex").Text(vid).Text(pid).Write();
    return Config().GetInt("results", "KqGetCamIndex", -1);
}

bool KqReadIDCard(void) {
    EnsureTrace();
    TraceLine("KqReadIDCard").Write();
    return Config().GetInt("results", "KqReadIDCard", 0) != 0;
}

const char* KqGetIDName(void) { return TextCall("KqGetIDName"); }
const char* KqGetIDSex(void) { return TextCall("KqGetIDSex"); }
const char* KqGetIDNation(void) { return TextCall("KqGetIDNation"); }
const char* KqGetIDBirthFull(void) { return TextCall("KqGetIDBirthFull"); }
const char* KqGetIDAddress(void) { return TextCall("KqGetIDAddress"); }
const char* KqGetIDNum(void) { return TextCall("KqGetIDNum"); }
const char* KqGetIDDepart(void) { return TextCall("KqGetIDDepart"); }
const char* KqGetIDTermDay(void) { return TextCall("KqGetIDTermDay"); }
const char* KqGetIDHeadImageBase64(void) { return TextCall("KqGetIDHeadImageBase64"); }
const char* KqMakeIDCardBase64(void) { return TextCall("KqMakeIDCardBase64"); }
const char* KqMakeIDCardFrontBase64(void) { return TextCall("KqMakeIDCardFrontBase64"); }
const char* KqMakeIDCardBackBase64(void) { return TextCall("KqMakeIDCardBackBase64"); }
const char* KqGetIDHeadImagePath(void) { return TextCall("KqGetIDHeadImagePath"); }

const char* KqReadBarcode(int index) {
    CameraCall("KqReadBarcode", index);
    return Answer("KqReadBarcode");
}

int KqClearPDFPool(void) {
    EnsureTrace();
    TraceLine("KqClearPDFPool").Write();
    return 0;
}

int KqAddPdfImageFile(const char* path) {
    EnsureTrace();
    TraceLine("KqAddPdfImageFile").Text(path).Write();
    return 0;
}

int KqCreatePDF(const char* path) {
    EnsureTrace();
    TraceLine("KqCreatePDF").Text(path).Write();
    return 0;
}

}  // extern "C"
