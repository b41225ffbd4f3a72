// A process that ends with its cameras streaming, as the program does: the
// library must let it exit cleanly (status 0, no crash, no sanitizer report).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "Lumarrow.h"
#include "test_support.h"

namespace {

std::atomic<int> frames{0};
void Count(const char* frame) {
    if (frame != nullptr && frame[0] != '\0') ++frames;
}

}  // namespace

int main() {
    lumarrow_test::ScratchFolder scratch;
    std::ofstream(scratch.File("devices.ini"))
        << "[cameras]\ncount=2\n"
        << "[camera0]\nwidth=320\nheight=240\nfps=0\n"
        << "[camera1]\nwidth=320\nheight=240\nfps=30\nsource=face\n";
    setenv("LUMARROW_DEVICES", scratch.File("devices.ini").c_str(), 1);
    KqInit();
    for (int camera = 0; camera < 2; ++camera) {
        KqSetVideoBase64CB(camera, Count);
        if (KqOpenCamera(camera, nullptr) != 0) {
            std::fprintf(stderr, "camera %d did not open\n", camera);
            return 1;
        }
    }
    // Wait (with a guard against a hang) until the video really runs.
    for (int i = 0; i < 60000 && frames < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (frames < 4) {
        std::fprintf(stderr, "no video\n");
        return 1;
    }
    return 0;  // the cameras stay open
}
