// Figures of the camera library's video path on this machine:
//  - the cost of one frame, step by step, at 1920x1080 and 3840x2160, and
//    what share of one core that is at 15 and 30 frames a second;
//  - frames a second delivered to the callback from a folder of 1080p JPEG
//    files at fps=0, passed through and with a setting that forces
//    re-encoding;
//  - Base64 throughput next to memcpy of the same buffer.
// Prints Markdown tables. Usage: lumarrow_bench [seconds per pass-through run]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Base64.h"
#include "Camera.h"
#include "FileIo.h"
#include "Jpeg.h"
#include "Pipeline.h"
#include "sources/virtual/DocumentScene.h"

using namespace lumarrow;

namespace {

// Seconds on the steady clock since its own epoch; only the difference of two calls means
// anything, as in MedianMs and PassThrough.
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// CPU seconds of the calling thread by default; PassThrough passes CLOCK_PROCESS_CPUTIME_ID
// instead, so the time of every thread in the process is counted.
double CpuNow(clockid_t clock = CLOCK_THREAD_CPUTIME_ID) {
    timespec t{};
    clock_gettime(clock, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// Median wall time in ms of `runs` calls of `work` after two warm-up calls.
template <typename Work>
double MedianMs(int runs, Work work) {
    // Two untimed calls first, so costs that only the first calls pay stay out of the figures.
    work();
    work();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        double start = Now();
        work();
        times.push_back((Now() - start) * 1e3);
    }
    std::sort(times.begin(), times.end());
    // Upper median: with an even count, e.g. 40 runs, index 20 is the larger of the two middle
    // values.
    return times[times.size() / 2];
}

// Each step of one frame at `size` is timed on its own: render, JPEG under three settings, and
// Base64 of the plain JPEG. Each table row then adds the render and Base64 figures to one JPEG
// figure.
void FrameCost(cv::Size size, int runs) {
    DocumentScene scene(size, "TORVANE-0001");
    Frame frame;
    Pipeline pipeline;
    images::JpegEncoder encoder;
    std::string text;
    Settings plain, grey, page;
    grey.color = ColorMode::kGrey;
    page.autoRotate = true;
    page.cleanBorder = true;

    const double render = MedianMs(runs, [&] { scene.Next(frame); });
    const double jpeg = MedianMs(runs, [&] { pipeline.Jpeg(frame, plain); });
    EncodedImage encoded = pipeline.Jpeg(frame, plain);
    const std::size_t jpegBytes = encoded.size;
    // Base64 is timed on the plain colour JPEG only, and that one figure goes into all three rows.
    const double base64 = MedianMs(runs, [&] { EncodeBase64(encoded.data, encoded.size, text); });
    const double greyJpeg = MedianMs(runs, [&] { pipeline.Jpeg(frame, grey); });
    const double pageJpeg = MedianMs(runs, [&] { pipeline.Jpeg(frame, page); });

    auto row = [&](const char* what, double settingsAndJpeg) {
        double total = render + settingsAndJpeg + base64;
        // A core's share in percent: ms per frame times frames a second, divided by 1000 ms, times
        // 100. For example, 20 ms at 30 fps gives 20 * 30 / 10 = 60 %.
        std::printf("| %dx%d | %s | %.2f | %.2f | %.3f | %.2f | %.0f%% | %.0f%% |\n", size.width,
                    size.height, what, render, settingsAndJpeg, base64, total, total * 15 / 10,
                    total * 30 / 10);
    };
    row("none (colour)", jpeg);
    row("grey", greyJpeg);
    row("auto-rotate + clean border", pageJpeg);
    std::printf("|  | JPEG of a frame: %zu KB, Base64 %zu KB |  |  |  |  |  |  |\n",
                jpegBytes / 1024, Base64Length(jpegBytes) / 1024);
}

// PassThrough zeroes both counters before a run and reads them after Close; Count adds to them on
// each delivered frame.
std::atomic<long> delivered{0};
std::atomic<long> deliveredBytes{0};
void Count(const char* frame) {
    ++delivered;
    // The frame arrives as a NUL-terminated string, so strlen gives its length; the table reports
    // this as Base64 KB per frame.
    deliveredBytes += static_cast<long>(std::strlen(frame));
}

// The camera runs on the folder at fps 0 for `seconds` of wall time while the callback counts
// frames; greyOn switches the colour setting to grey.
void PassThrough(const std::string& folder, bool greyOn, double seconds) {
    DevicesConfig devices;
    devices.directory = folder;
    CameraConfig config;
    config.fps = 0;
    config.source = folder;
    Camera camera(config, devices);
    if (greyOn) camera.ChangeSettings([](Settings& s) { s.color = ColorMode::kGrey; });
    camera.SetCallback(Count);
    delivered = 0;
    deliveredBytes = 0;
    const double cpu0 = CpuNow(CLOCK_PROCESS_CPUTIME_ID);
    const double start = Now();
    camera.Open();
    // Frames are counted only between Open and Close. The wall time also covers Open and Close, so
    // start-up and shutdown are included in frames a second.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    camera.Close();
    const double wall = Now() - start;
    const double cpu = CpuNow(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    const long frames = delivered;
    // std::max(1L, frames) keeps a run that delivered no frame from dividing by zero; its
    // per-frame columns then show the run's totals.
    std::printf("| %s | %ld | %.0f | %.3f | %.0f |\n",
                greyOn ? "grey (decode, convert, encode)" : "none (pass-through)", frames,
                frames / wall, cpu * 1e3 / std::max(1L, frames),
                deliveredBytes / std::max(1L, frames) / 1024.0);
}

void Base64Throughput(std::size_t bytes) {
    std::vector<unsigned char> input(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        input[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
    std::vector<char> text(Base64Length(bytes));
    std::vector<unsigned char> copy(bytes);
    // Enough runs to move about 512 MiB in all, but at least 20: 256 KB gives 2048 runs and 8192
    // KB gives 64.
    const int runs = static_cast<int>(std::max<std::size_t>(20, (512u << 20) / bytes));
    const double b64 = MedianMs(runs, [&] { EncodeBase64(input.data(), bytes, text.data()); });
    const double mem = MedianMs(runs, [&] {
        std::memcpy(copy.data(), input.data(), bytes);
        // This empty asm takes the destination and clobbers memory, so the compiler cannot drop
        // the memcpy as a store that nothing reads.
        asm volatile("" : : "r"(copy.data()) : "memory");
    });
    // GB/s is input bytes per second divided by 10^9. The last column is how many times longer
    // Base64 takes than memcpy.
    std::printf("| %zu KB | %.2f | %.3f | %.2f | %.3f | %.1fx |\n", bytes / 1024,
                bytes / (b64 * 1e-3) / 1e9, b64, bytes / (mem * 1e-3) / 1e9, mem, b64 / mem);
}

}  // namespace

// A camera's YUYV and NV12 frames encoded straight from their planes, against
// the BGR path of the virtual cameras at the same size.
void CameraYuvCost(int runs) {
    const int width = 1920, height = 1080;
    // YUYV takes 2 bytes a pixel, so its row stride is width * 2. NV12 is a full Y plane plus an
    // interleaved UV plane half its size, width * height * 3 / 2 bytes in all.
    std::vector<unsigned char> yuyv(std::size_t(width) * height * 2), nv12(width * height * 3 / 2);
    for (std::size_t i = 0; i < yuyv.size(); ++i) yuyv[i] = static_cast<unsigned char>(i * 7 / 5);
    for (std::size_t i = 0; i < nv12.size(); ++i) nv12[i] = static_cast<unsigned char>(i * 7 / 5);
    DocumentScene scene(cv::Size(width, height), "TORVANE-0001");
    Frame frame;
    // One rendered frame is encoded again and again for the BGR row.
    scene.Next(frame);
    images::JpegEncoder encoder;
    const double yuyvMs = MedianMs(runs, [&] {
        encoder.EncodeYuyv(yuyv.data(), width, height, width * 2, Settings::kDefaultQuality);
    });
    const double nv12Ms = MedianMs(runs, [&] {
        encoder.EncodeNv12(nv12.data(), width, height, width, Settings::kDefaultQuality);
    });
    const double bgrMs =
        MedianMs(runs, [&] { encoder.Encode(frame.pixels, Settings::kDefaultQuality); });
    // Only the 30 fps share is given, with the same formula as FrameCost's rows.
    std::printf("| YUYV 4:2:2 from its planes | %.2f | %.0f%% |\n", yuyvMs, yuyvMs * 30 / 10);
    std::printf("| NV12 4:2:0 from its planes | %.2f | %.0f%% |\n", nv12Ms, nv12Ms * 30 / 10);
    std::printf("| BGR 4:2:0 (virtual camera) | %.2f | %.0f%% |\n", bgrMs, bgrMs * 30 / 10);
}

int main(int argc, char** argv) {
    // Seconds for each pass-through run, 3 unless given; atof gives 0 for an argument that is not
    // a number.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    std::printf("## Per-frame cost of the video path (document scene, JPEG quality %d)\n\n",
                Settings::kDefaultQuality);
    std::printf(
        "| size | settings | render ms | settings + JPEG ms | Base64 ms | total ms | "
        "core at 15 fps | core at 30 fps |\n|---|---|---|---|---|---|---|---|\n");
    FrameCost(cv::Size(1920, 1080), 40);
    // Fewer runs at 3840x2160, where each frame has four times the pixels of 1080p.
    FrameCost(cv::Size(3840, 2160), 15);

    // A folder of 1080p JPEG frames of the document scene.
    std::string folder = std::filesystem::temp_directory_path().string() + "/lumarrow-bench-" +
                         std::to_string(::getpid());
    // The process id in the name keeps two benchmarks that run at once out of each other's
    // folders.
    std::filesystem::create_directories(folder);
    {
        DocumentScene scene(cv::Size(1920, 1080), "TORVANE-0001");
        Frame frame;
        images::JpegEncoder encoder;
        for (int i = 0; i < 10; ++i) {
            scene.Next(frame);
            // The files are written at quality 85, not Settings::kDefaultQuality.
            encoder.Encode(frame.pixels, 85);
            char name[32];
            std::snprintf(name, sizeof name, "/frame%02d.jpg", i);
            WriteWholeFile(folder + name, encoder.data(), encoder.size());
        }
    }
    std::printf("\n## Folder of 1080p JPEG files at fps=0, %.0f s per run\n\n", seconds);
    std::printf(
        "| settings | frames | frames/s to the callback | process CPU ms per frame | "
        "Base64 KB per frame |\n|---|---|---|---|---|\n");
    PassThrough(folder, false, seconds);
    PassThrough(folder, true, seconds);
    // The folder is removed only after both runs, since both cameras read it.
    std::filesystem::remove_all(folder);

    std::printf("\n## A real camera's YUYV and NV12 at 1920x1080, JPEG quality %d\n\n",
                Settings::kDefaultQuality);
    std::printf("| frame | encode ms | core at 30 fps |\n|---|---|---|\n");
    CameraYuvCost(30);

    std::printf("\n## Base64 against memcpy of the same buffer\n\n");
    std::printf(
        "| input | Base64 GB/s (input) | Base64 ms | memcpy GB/s | memcpy ms | Base64 / memcpy "
        "|\n|---|---|---|---|---|---|\n");
    // Three input sizes, 256 KB, 1 MB and 8 MB, each with its run count from the rule in
    // Base64Throughput.
    for (std::size_t kb : {256, 1024, 8192}) Base64Throughput(kb * 1024);
    return 0;
}
