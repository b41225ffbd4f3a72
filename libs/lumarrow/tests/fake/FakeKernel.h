// A fake kernel at the system-call boundary of the V4L2 source: it keeps the
// kernel's rules for the calls the source makes (device_caps, EINVAL on a bad
// index, EBUSY on S_FMT with buffers and on REQBUFS from a second handle,
// buffers still mapped orphaned by REQBUFS, ENODEV after an unplug, a node's
// number kept until its last handle closes, POLLERR, ENOSPC or EIO from
// STREAMON when the bus cannot carry the mode, controls as uvcvideo answers
// them, an eventfd behind every open node so that poll works) and replays
// UVC cameras: a capture node plus a metadata node each, MJPEG and YUYV at
// several sizes, frames made with TurboJPEG when first needed, each at its
// frame interval on the fake's clock. A fake sysfs tree under a folder names
// the nodes as /sys/class/video4linux does; udev's hot-plug messages come on
// a socket of its own.
//
// The clock is the system's unless a test takes it over (UseManualClock):
// then it moves only when a Poll would wait, straight to the next frame or
// the timeout, so that a test sees seconds pass in no time and every frame.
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
#include <set>
#include <string>
#include <vector>

#include "system/DeviceCalls.h"

namespace fake_v4l2 {

struct FakeMode {
    std::uint32_t fourcc = V4L2_PIX_FMT_MJPEG;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint32_t> fps;  // discrete rates, fastest first
    // A size range instead of one size: width x height up to max, in steps
    // (1 x 1: V4L2_FRMSIZE_TYPE_CONTINUOUS, else STEPWISE).
    std::uint32_t maxWidth = 0, maxHeight = 0, stepWidth = 1, stepHeight = 1;
    // A continuous rate range from fps[0] down to slowestFps (0: discrete).
    std::uint32_t slowestFps = 0;
};

// A control as uvcvideo offers it (VIDIOC_QUERYCTRL's fields); a menu lists
// the values it has (uvcvideo leaves gaps: exposure's menu is 1 and 3 on
// most cameras).
struct FakeControl {
    std::uint32_t id = 0;
    std::uint32_t type = V4L2_CTRL_TYPE_INTEGER;
    std::string name;
    std::int32_t minimum = 0, maximum = 0, step = 1, defaultValue = 0;
    std::vector<std::int32_t> menu;  // the values a menu has
    std::int32_t value = 0;
    bool fails = false;  // S_CTRL fails with EIO (a camera that stalls the control pipe)
};

// A mode the camera refuses: S_FMT or S_PARM answer EIO, as uvcvideo does
// when the camera stalls its probe/commit control. `times` < 0: every time.
struct FakeRefusal {
    std::uint32_t fourcc = V4L2_PIX_FMT_MJPEG;
    std::uint32_t width = 0, height = 0;
    unsigned long request = VIDIOC_S_FMT;  // or VIDIOC_S_PARM
    int times = -1;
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
    // One open at a time (not uvcvideo: some capture drivers): EBUSY else.
    bool exclusive = false;
    std::vector<FakeControl> controls;
    // Bytes a second the bus can carry for it (0: any); STREAMON of a mode
    // that needs more fails with `bandwidthError`: ENOSPC from the host
    // controller, EIO when no alternate setting of the camera is fast enough.
    std::uint64_t bandwidth = 0;
    int bandwidthError = ENOSPC;
    // Kernels before 6.9 drop the buffers uvcvideo flags as errors instead of
    // passing them on: the program sees nothing at all for such frames.
    bool dropsErrorBuffers = false;
    // Frames after each STREAMON while the automatic exposure settles: they
    // brighten step by step from a fifth to the full picture.
    int settleFrames = 0;
    // How long the sensor takes to start after STREAMON before the first
    // frame's interval begins (some full-size modes take seconds).
    std::chrono::milliseconds startup{0};
    // Frames after each STREAMON that are black (MJPEG) or all zeros (YUYV,
    // which shows green), as many UVC cameras send them.
    int blankFrames = 0;
    // The camera looks at a blank white page: every frame nearly uniform
    // (a faint shading across it), a real picture all the same.
    bool plainPage = false;
    std::vector<FakeRefusal> refusals;
    // udev gives a new node its group and mode this long after the kernel
    // made it (root's 0600 until then: opens fail with EACCES), and sends its
    // message then. `nodeGroup` is the group it gives ("root": no rule does).
    std::chrono::milliseconds udevDelay{0};
    std::string nodeGroup = "video";
};

// What a UVC document camera offers: exposure (manual or aperture priority),
// automatic white balance, power-line frequency, autofocus and zoom.
std::vector<FakeControl> UvcControls();

// A document camera as they come: MJPEG up to 3264x2448 (15 fps there),
// YUYV at 640x480 (30 fps) and 1920x1080 (5 fps).
CameraSpec UvcDocumentCamera();
// A webcam without MJPEG: YUYV only.
CameraSpec YuyvWebcam();

// A message as udevd sends it on its netlink group: the libudev header and
// the NUL-separated KEY=value properties.
std::string UdevMessage(const std::vector<std::string>& properties);

// A JPEG test picture of the size (pattern depends on `seed`, `brightness`
// scales it), made with TurboJPEG.
std::vector<unsigned char> MakeJpeg(std::uint32_t width, std::uint32_t height, int seed,
                                    double brightness = 1.0);
// A blank white page: nearly uniform, shaded by a few levels across.
std::vector<unsigned char> MakePlainPageJpeg(std::uint32_t width, std::uint32_t height);
// The same JPEG with its DHT segments removed.
std::vector<unsigned char> WithoutHuffman(const std::vector<unsigned char>& jpeg);

class FakeKernel : public lumarrow::DeviceCalls {
  public:
    using Clock = lumarrow::DeviceCalls::Clock;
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
    // A stalled camera streams but sends nothing (frame periods pass empty).
    void Stall(int camera, bool stalled);
    // Whether this user may open the camera's nodes from now on.
    void SetPermitted(int camera, bool permitted);
    // The bus's bandwidth for the camera from now on (0: any).
    void SetBandwidth(int camera, std::uint64_t bytesPerSecond);
    // What a USB bus ("1" for positions 1-x) carries for all its cameras
    // together (0: any): STREAMON fails when the cameras streaming on it
    // leave too little.
    void SetBusBandwidth(const std::string& bus, std::uint64_t bytesPerSecond);
    std::int32_t ControlValue(int camera, std::uint32_t id);
    void SetControlValue(int camera, std::uint32_t id, std::int32_t value);

    // The fake's clock: a test's own from UseManualClock on.
    void UseManualClock();
    void AdvanceClock(Clock::duration by);
    Clock::time_point Now() override;

    // udev's messages: while udev runs, each plug and unplug sends one (as
    // udevd does once its rules have run); SendUevent sends any message.
    void UdevRunning(bool running);
    void SendUevent(const std::string& message);
    // The sockets overflow: their next read fails with ENOBUFS.
    void OverflowUevents();

    bool OwnsPath(const char* path) const;
    bool OwnsFd(int fd);
    bool OwnsMapping(void* address);

    int Open(const char* path, int flags) override;
    int Close(int fd) override;
    int Ioctl(int fd, unsigned long request, void* arg) override;
    void* Mmap(std::size_t length, int prot, int flags, int fd, off_t offset) override;
    int Munmap(void* address, std::size_t length) override;
    int Poll(pollfd* fds, nfds_t count, int timeoutMs) override;
    int Stat(const char* path, struct stat* out) override;
    int OpenUevents() override;
    ssize_t ReceiveUevent(int fd, char* buffer, std::size_t size) override;

    // Calls in order: "open video0", "S_FMT MJPG 1920x1080", "STREAMON",
    // "DQBUF 3", "QBUF 3", "STREAMOFF", "munmap", "REQBUFS 0", "close video0" ...
    std::vector<std::string> Calls();
    void ClearCalls();
    int OpenHandles();
    int LiveMappings();
    // Frames the camera has filled so far.
    unsigned long FramesMade(int camera);

  private:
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
        unsigned long sinceStreamOn = 0;         // frames filled since STREAMON
        std::deque<std::uint32_t> queued, done;  // buffer indexes in order
        std::deque<Shot> script;
        int generation = 0;  // bumped by each unplug
        bool stalled = false;
        Clock::time_point pluggedAt;  // when the kernel made the nodes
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
        int number = -1;  // the node number it holds
        bool writable = true;
        std::string node;
    };

    int NodeNumberFree();
    void SendUdevMessage(const std::string& action, int number);
    int CameraIndex(const Camera& cam) const;
    const FakeMode* FindMode(const Camera& cam, std::uint32_t fourcc, std::uint32_t width,
                             std::uint32_t height) const;
    int IoctlControl(Camera& cam, unsigned long request, void* arg);
    void WriteSysfs(int camera, int number, bool meta);
    void RemoveSysfs(int number);
    void UnplugLocked(int camera);
    Camera* Alive(int fd, Handle*& handle);
    int IoctlCapture(int fd, Handle& handle, Camera& cam, unsigned long request, void* arg);
    void Advance(Camera& cam);
    void Fill(Camera& cam, Buffer& buffer, int cameraIndex);
    // The test picture at a brightness (1000: full; negative: the plain page).
    const std::vector<unsigned char>& GoodJpeg(std::uint32_t width, std::uint32_t height,
                                               int permille);
    int BrightnessLevel(const Camera& cam) const;  // in permille
    void SetFormat(Camera& cam, std::uint32_t fourcc, std::uint32_t width, std::uint32_t height);
    int Fail(int error);
    bool AwaitingUdev(const Camera& cam);
    // Sends the udev messages whose time has come; the next one's time.
    Clock::time_point DeliverDueUevents();
    double StreamLoad(const Camera& cam) const;
    bool BusCarries(const Camera& cam);
    bool Refuses(Camera& cam, unsigned long request, std::uint32_t fourcc, std::uint32_t width,
                 std::uint32_t height);

    const std::string sysfsRoot_, devRoot_;
    std::recursive_mutex mutex_;
    std::vector<Camera> cameras_;
    std::map<int, Handle> handles_;  // the fd is an eventfd of our own
    std::map<int, int> nodes_;       // node number -> camera (capture or metadata)
    std::map<void*, Mapping> mappings_;
    std::map<std::uint64_t, std::vector<unsigned char>> jpegs_;  // by size
    std::vector<std::string> calls_;
    bool manualClock_ = false;
    Clock::time_point manualNow_;
    bool udevRunning_ = false;
    std::map<int, std::deque<std::string>> uevents_;  // by socket, an eventfd of our own
    std::multimap<Clock::time_point, std::string> laterUevents_;  // sent once udev's rules ran
    std::map<std::string, std::uint64_t> busBandwidth_;
    std::set<int> overflowed_;
};

}  // namespace fake_v4l2
