// A fake kernel at the system-call boundary of the V4L2 source: it keeps the
// kernel's rules for the calls the source makes (device_caps, EINVAL on a bad
// index, EBUSY on S_FMT or REQBUFS with buffers, ENODEV after an unplug,
// POLLERR, an eventfd behind every open node so that poll works) and replays
// UVC cameras: a capture node plus a metadata node each, MJPEG and YUYV at
// several sizes, frames made with TurboJPEG when first needed. A fake sysfs
// tree under a folder names the nodes as /sys/class/video4linux does.
//
// \context Thread-safe; Poll waits without holding the lock.
#pragma once

#include <linux/videodev2.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sources/DeviceCalls.h"

namespace fake_v4l2 {

struct FakeMode {
    std::uint32_t fourcc = V4L2_PIX_FMT_MJPEG;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint32_t> fps;  // discrete rates, fastest first
};

// What the next frames of a camera are, in order; after them, good frames.
enum class Shot {
    kGood,
    kTruncated,       // cut to 60 %, no EOI
    kPadded,          // 4 KB of zeros after the EOI
    kNoHuffman,       // DHT segments left out, as UVC cameras send them
    kCorrupt,         // noise without SOI
    kErrorFlag,       // half written and flagged V4L2_BUF_FLAG_ERROR
    kUnplugMidFrame,  // the camera goes while this frame is being filled
};

struct CameraSpec {
    std::string card = "Fake UVC Document Camera";
    std::string vid = "1209";
    std::string pid = "dc01";
    std::string serial = "FAKE0001";
    std::string busPosition = "1-2";
    std::vector<FakeMode> modes;
    bool permitted = true;  // false: opening fails with EACCES
};

// A document camera as they come: MJPEG up to 3264x2448 (15 fps there),
// YUYV at 640x480 (30 fps) and 1920x1080 (5 fps).
CameraSpec UvcDocumentCamera();
// A webcam without MJPEG: YUYV only.
CameraSpec YuyvWebcam();

// A JPEG test picture of the size (pattern depends on `seed`), made with
// TurboJPEG.
std::vector<unsigned char> MakeJpeg(std::uint32_t width, std::uint32_t height, int seed);
// The same JPEG with its DHT segments removed.
std::vector<unsigned char> WithoutHuffman(const std::vector<unsigned char>& jpeg);

class FakeKernel : public lumarrow::DeviceCalls {
  public:
    // Creates the sysfs tree under `sysfsRoot`; device nodes are paths under
    // `devRoot` that exist only for this fake.
    FakeKernel(std::string sysfsRoot, std::string devRoot);
    ~FakeKernel() override;

    // Plugs a camera in: its capture node and metadata node get the lowest
    // free numbers, as the kernel gives them. Returns the camera's number.
    int Plug(const CameraSpec& spec);
    // Unplugs: nodes and sysfs entries go; open handles fail with ENODEV and
    // poll reports POLLERR.
    void Unplug(int camera);
    // The same camera comes back (new nodes, lowest free numbers).
    void Replug(int camera);
    // The node path of a camera's capture node ("" while unplugged).
    std::string CaptureNode(int camera);
    void Script(int camera, std::vector<Shot> shots);
    // One frame at a time: a camera fills its next buffer as soon as none is
    // waiting, instead of at its frame rate, so that tests see every frame.
    void OneFrameAtATime(bool on);

    bool OwnsPath(const char* path) const;
    bool OwnsFd(int fd);
    bool OwnsMapping(void* address);

    int Open(const char* path, int flags) override;
    int Close(int fd) override;
    int Ioctl(int fd, unsigned long request, void* arg) override;
    void* Mmap(std::size_t length, int prot, int flags, int fd, off_t offset) override;
    int Munmap(void* address, std::size_t length) override;
    int Poll(pollfd* fds, nfds_t count, int timeoutMs) override;

    // Calls in order: "open video0", "S_FMT MJPG 1920x1080", "STREAMON",
    // "DQBUF 3", "QBUF 3", "STREAMOFF", "munmap", "REQBUFS 0", "close video0" ...
    std::vector<std::string> Calls();
    void ClearCalls();
    int OpenHandles();
    int LiveMappings();
    // Frames the camera has filled so far.
    unsigned long FramesMade(int camera);

  private:
    using Clock = std::chrono::steady_clock;
    struct Buffer {
        std::shared_ptr<unsigned char[]> memory;
        std::size_t length = 0;
        enum class State { kIdle, kQueued, kDone } state = State::kIdle;
        std::uint32_t bytesUsed = 0;
        std::uint32_t flags = 0;
        std::uint32_t sequence = 0;
        int maps = 0;
    };
    struct Camera {
        CameraSpec spec;
        bool present = false;
        int captureNumber = -1, metaNumber = -1;
        // The capture queue.
        v4l2_pix_format format{};
        v4l2_fract interval{1, 30};
        std::vector<Buffer> buffers;
        int owner = -1;  // the handle that allocated the buffers
        bool streaming = false;
        Clock::time_point streamStart;
        unsigned long due = 0;  // frame periods passed since STREAMON
        unsigned long made = 0;
        std::uint32_t sequence = 0;
        std::deque<std::uint32_t> queued, done;  // buffer indexes in order
        std::deque<Shot> script;
        int generation = 0;  // bumped by each unplug
    };
    struct Mapping {
        std::shared_ptr<unsigned char[]> memory;
        std::size_t length = 0;
        int camera = -1;
        int generation = 0;
        std::size_t index = 0;
        int count = 0;
    };
    struct Handle {
        int camera = -1;
        bool meta = false;
        int generation = 0;
        std::string node;
    };

    int NodeNumberFree();
    void WriteSysfs(int camera, int number, bool meta);
    void RemoveSysfs(int number);
    void UnplugLocked(int camera);
    Camera* Alive(int fd, Handle*& handle);
    int IoctlCapture(int fd, Handle& handle, Camera& cam, unsigned long request, void* arg);
    void Advance(Camera& cam);
    void Fill(Camera& cam, Buffer& buffer, int cameraIndex);
    const std::vector<unsigned char>& GoodJpeg(std::uint32_t width, std::uint32_t height);
    void SetFormat(Camera& cam, std::uint32_t fourcc, std::uint32_t width, std::uint32_t height);
    int Fail(int error);

    const std::string sysfsRoot_, devRoot_;
    std::recursive_mutex mutex_;
    std::vector<Camera> cameras_;
    std::map<int, Handle> handles_;  // the fd is an eventfd of our own
    std::map<int, int> nodes_;       // node number -> camera (capture or metadata)
    std::map<void*, Mapping> mappings_;
    std::map<std::uint64_t, std::vector<unsigned char>> jpegs_;  // by size
    std::vector<std::string> calls_;
    bool oneAtATime_ = false;
};

}  // namespace fake_v4l2
