// What one face comparison costs: DYPFaceRecognition.so loaded with dlopen as
// the program loads it, DYPFaceInit timed, then DYPFaceCompare of an
// identity-card photo (102x126) against three 1920x1080 camera frames: one
// whose upright face is a tenth of its width (the cascade finds it), one
// whose face is a twentieth of its width and turned 40 degrees (the cascade
// misses it, the full-range detector finds it), and one without a face (every
// search runs and finds nothing); and the memory the library adds to the
// process.
// Usage: face_bench <program dir> <data/faces> [runs]
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "Image.h"
#include "torvane/devices/FaceRecognition.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// A line of /proc/self/status in MiB (VmRSS, VmHWM).
double StatusMib(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::atof(line.c_str() + std::string(key).size() + 1) / 1024;
    return -1;
}

bool Write(const std::string& path, const cv::Mat& picture, int quality) {
    std::vector<unsigned char> bytes;
    if (!images::EncodeImage("jpg", picture, bytes, quality)) return false;
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file.flush());
}

// CPU time of the whole process (all threads), in ms: steadier than the
// wall clock on a machine that others share.
double CpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <program dir> <data/faces> [runs]\n", argv[0]);
        return 2;
    }
    const std::string programDir = argv[1];
    const std::string faces = std::string(argv[2]) + "/";
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;

    // The pictures: the card photo cut from holder.jpg, the frame from the
    // whole photo of the same person (face about 100 pixels wide there).
    char dir[] = "/tmp/face-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    const std::string card = std::string(dir) + "/card.jpg";
    const std::string frame = std::string(dir) + "/frame.jpg";
    const std::string smallFrame = std::string(dir) + "/small.jpg";
    const std::string emptyFrame = std::string(dir) + "/empty.jpg";
    {
        cv::Mat holder = images::ReadImage(faces + "holder.jpg", images::Colour::kBgr);
        cv::Mat whole = images::ReadImage(faces + "collins_full.jpg", images::Colour::kBgr);
        if (holder.empty() || whole.empty()) return 1;
        cv::Mat small;
        cv::resize(holder(cv::Rect(10, 40, 280, 346)), small, cv::Size(102, 126), 0, 0,
                   cv::INTER_AREA);
        small.convertTo(small, -1, 0.7, 75);
        cv::Mat live(1080, 1920, CV_8UC3, cv::Scalar(120, 135, 150));
        cv::Mat scaled;
        cv::resize(whole, scaled, cv::Size(), 1.92, 1.92);
        scaled(cv::Rect(0, 0, 700, 850)).copyTo(live(cv::Rect(1200, 200, 700, 850)));
        // The face about 96 pixels wide, turned 40 degrees clockwise.
        cv::Mat far(1080, 1920, CV_8UC3, cv::Scalar(120, 135, 150));
        cv::Mat turn = cv::getRotationMatrix2D(cv::Point2f(256, 256), -40, 0.96);
        turn.at<double>(0, 2) += 1000;
        turn.at<double>(1, 2) += 250;
        cv::warpAffine(whole, far, turn, far.size(), cv::INTER_AREA, cv::BORDER_TRANSPARENT);
        const cv::Mat empty(1080, 1920, CV_8UC3, cv::Scalar(120, 135, 150));
        if (!Write(card, small, 75) || !Write(frame, live, 85) || !Write(smallFrame, far, 85) ||
            !Write(emptyFrame, empty, 85))
            return 1;
    }

    const double rssStart = StatusMib("VmRSS:");
    Clock::time_point t = Clock::now();
    void* lib = dlopen((programDir + "/DYPFaceRecognition.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    const double loadMs = Ms(t);
    auto init = reinterpret_cast<DYPFaceInitFunc>(dlsym(lib, "DYPFaceInit"));
    auto compare = reinterpret_cast<DYPFaceCompareFunc>(dlsym(lib, "DYPFaceCompare"));
    auto uinit = reinterpret_cast<DYPFaceUInitFunc>(dlsym(lib, "DYPFaceUInit"));
    const double rssLoaded = StatusMib("VmRSS:");
    t = Clock::now();
    if (init() != 1) return 1;
    const double initMs = Ms(t);
    const double rssInit = StatusMib("VmRSS:");

    struct Result {
        const char* what = "";
        double firstMs = 0;
        std::vector<double> times, cpu;
        int score = 0;
    };
    Result results[3];
    results[0].what = "upright face 1/10 of the width";
    results[1].what = "face 1/20 of the width, turned 40";
    results[2].what = "no face";
    const std::string* frames[] = {&frame, &smallFrame, &emptyFrame};
    for (int k = 0; k < 3; ++k) {
        Result& r = results[k];
        t = Clock::now();
        r.score = compare(card.c_str(), frames[k]->c_str());
        r.firstMs = Ms(t);
        for (int i = 0; i < runs; ++i) {
            t = Clock::now();
            const double c = CpuMs();
            compare(card.c_str(), frames[k]->c_str());
            r.times.push_back(Ms(t));
            r.cpu.push_back(CpuMs() - c);
        }
    }
    const double rssAfter = StatusMib("VmRSS:");
    const double hwm = StatusMib("VmHWM:");
    uinit();

    std::printf("dlopen                        %7.1f ms\n", loadMs);
    std::printf("DYPFaceInit                   %7.1f ms\n", initMs);
    for (const Result& r : results) {
        std::printf(
            "DYPFaceCompare card / 1080p, %s: %.1f ms first, %.1f ms median of %d (min %.1f, "
            "max %.1f), score %d\n",
            r.what, r.firstMs, Median(r.times), runs,
            *std::min_element(r.times.begin(), r.times.end()),
            *std::max_element(r.times.begin(), r.times.end()), r.score);
        std::printf("  its CPU time (all threads)  %7.1f ms median\n", Median(r.cpu));
    }
    std::printf(
        "memory (RSS)                  start %.1f MiB, +%.1f loaded, +%.1f initialized, +%.1f "
        "after compares; peak %.1f MiB (+%.1f over start)\n",
        rssStart, rssLoaded - rssStart, rssInit - rssStart, rssAfter - rssStart, hwm,
        hwm - rssStart);
    std::system((std::string("rm -rf '") + dir + "'").c_str());
    return 0;
}
