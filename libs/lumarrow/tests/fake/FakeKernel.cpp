#include "FakeKernel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fake_v4l2 {
namespace fs = std::filesystem;
namespace {

constexpr std::uint32_t kMetaFormat = v4l2_fourcc('U', 'V', 'C', 'H');

std::string Fourcc(std::uint32_t f) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((f >> (8 * i)) & 0xFF);
    return s;
}

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text << "\n";
}

// The kernel's own close, also when a preload shim stands in for close().
void CloseRaw(int fd) { ::syscall(SYS_close, fd); }

// poll() through ppoll(), which no shim replaces.
int PollRaw(pollfd* fds, nfds_t count, int timeoutMs) {
    timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    return ::ppoll(fds, count, &timeout, nullptr);
}

}  // namespace

namespace {

FakeControl Control(std::uint32_t id, std::uint32_t type, const char* name, std::int32_t minimum,
                    std::int32_t maximum, std::int32_t defaultValue, std::int32_t value) {
    FakeControl control;
    control.id = id;
    control.type = type;
    control.name = name;
    control.minimum = minimum;
    control.maximum = maximum;
    control.defaultValue = defaultValue;
    control.value = value;
    return control;
}

}  // namespace

std::vector<FakeControl> UvcControls() {
    // The values as another program may have left them: manual exposure,
    // white balance fixed, 60 Hz.
    FakeControl exposure = Control(V4L2_CID_EXPOSURE_AUTO, V4L2_CTRL_TYPE_MENU, "Auto Exposure", 0,
                                   3, V4L2_EXPOSURE_APERTURE_PRIORITY, V4L2_EXPOSURE_MANUAL);
    exposure.menu = {V4L2_EXPOSURE_MANUAL, V4L2_EXPOSURE_APERTURE_PRIORITY};
    FakeControl mains = Control(V4L2_CID_POWER_LINE_FREQUENCY, V4L2_CTRL_TYPE_MENU,
                                "Power Line Frequency", 0, 2, 2, 2);
    mains.menu = {V4L2_CID_POWER_LINE_FREQUENCY_DISABLED, V4L2_CID_POWER_LINE_FREQUENCY_50HZ,
                  V4L2_CID_POWER_LINE_FREQUENCY_60HZ};
    return {exposure,
            Control(V4L2_CID_AUTO_WHITE_BALANCE, V4L2_CTRL_TYPE_BOOLEAN, "White Balance, Automatic",
                    0, 1, 1, 0),
            mains,
            Control(V4L2_CID_FOCUS_AUTO, V4L2_CTRL_TYPE_BOOLEAN, "Focus, Automatic Continuous", 0,
                    1, 1, 1),
            Control(V4L2_CID_ZOOM_ABSOLUTE, V4L2_CTRL_TYPE_INTEGER, "Zoom, Absolute", 100, 500, 100,
                    100)};
}

CameraSpec UvcDocumentCamera() {
    CameraSpec spec;
    spec.controls = UvcControls();
    const std::uint32_t mjpeg = V4L2_PIX_FMT_MJPEG, yuyv = V4L2_PIX_FMT_YUYV;
    spec.modes = {
        {mjpeg, 640, 480, {30, 15}},  {mjpeg, 1280, 720, {30, 15}}, {mjpeg, 1920, 1080, {30, 15}},
        {mjpeg, 2592, 1944, {15, 5}}, {mjpeg, 3264, 2448, {15, 5}}, {yuyv, 640, 480, {30, 15}},
        {yuyv, 1920, 1080, {5}},
    };
    return spec;
}

CameraSpec YuyvWebcam() {
    CameraSpec spec;
    spec.card = "Fake YUYV Webcam";
    spec.pid = "c0de";
    spec.serial = "";
    spec.busPosition = "1-3";
    const std::uint32_t yuyv = V4L2_PIX_FMT_YUYV;
    spec.modes = {{yuyv, 320, 240, {30}}, {yuyv, 640, 480, {30, 15}}, {yuyv, 1280, 720, {10}}};
    return spec;
}

namespace {

std::vector<unsigned char> Compress(const std::vector<unsigned char>& rgb, std::uint32_t width,
                                    std::uint32_t height) {
    tjhandle handle = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int failed =
        tjCompress2(handle, rgb.data(), static_cast<int>(width), 0, static_cast<int>(height),
                    TJPF_RGB, &jpeg, &size, TJSAMP_420, 80, TJFLAG_FASTDCT);
    tjDestroy(handle);
    if (failed) throw std::runtime_error("test JPEG failed");
    std::vector<unsigned char> out(jpeg, jpeg + size);
    tjFree(jpeg);
    return out;
}

// The page's brightness at column x: 232 to 236.
unsigned char PlainPageLevel(std::uint32_t x, std::uint32_t width) {
    return static_cast<unsigned char>(232 + 5 * x / width);
}

}  // namespace

std::vector<unsigned char> MakeJpeg(std::uint32_t width, std::uint32_t height, int seed,
                                    double brightness) {
    std::vector<unsigned char> rgb(std::size_t(width) * height * 3);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            unsigned char* p = &rgb[(std::size_t(y) * width + x) * 3];
            const std::uint32_t bar = x * 8 / width;
            p[0] = static_cast<unsigned char>((bar & 1) ? 230 : (x + y + seed) & 0xFF);
            p[1] = static_cast<unsigned char>((bar & 2) ? 220 : (y * 255 / height));
            p[2] = static_cast<unsigned char>((bar & 4) ? 210 : (x * 255 / width));
            if (brightness != 1.0)
                for (int c = 0; c < 3; ++c) p[c] = static_cast<unsigned char>(p[c] * brightness);
        }
    return Compress(rgb, width, height);
}

std::vector<unsigned char> MakePlainPageJpeg(std::uint32_t width, std::uint32_t height) {
    std::vector<unsigned char> rgb(std::size_t(width) * height * 3);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            std::fill_n(&rgb[(std::size_t(y) * width + x) * 3], 3, PlainPageLevel(x, width));
    return Compress(rgb, width, height);
}

std::vector<unsigned char> WithoutHuffman(const std::vector<unsigned char>& jpeg) {
    std::vector<unsigned char> out(jpeg.begin(), jpeg.begin() + 2);
    std::size_t pos = 2;
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF && jpeg[pos + 1] != 0xDA) {
        const std::size_t length = (std::size_t(jpeg[pos + 2]) << 8) | jpeg[pos + 3];
        if (jpeg[pos + 1] != 0xC4)
            out.insert(out.end(), jpeg.begin() + pos, jpeg.begin() + pos + 2 + length);
        pos += 2 + length;
    }
    out.insert(out.end(), jpeg.begin() + pos, jpeg.end());
    return out;
}

std::string UdevMessage(const std::vector<std::string>& properties) {
    std::string fields;
    for (const std::string& property : properties) {
        fields += property;
        fields += '\0';
    }
    // libudev's header: "libudev", magic 0xfeedcafe in network order, the
    // header's size, the properties' offset and length, hashes and a bloom.
    std::uint32_t header[10] = {};
    std::memcpy(header, "libudev", 8);
    header[2] = htonl(0xfeedcafe);
    header[3] = sizeof header;
    header[4] = sizeof header;
    header[5] = static_cast<std::uint32_t>(fields.size());
    std::string message(reinterpret_cast<const char*>(header), sizeof header);
    return message + fields;
}

FakeKernel::FakeKernel(std::string sysfsRoot, std::string devRoot)
    : sysfsRoot_(std::move(sysfsRoot)), devRoot_(std::move(devRoot)) {
    fs::create_directories(sysfsRoot_ + "/class/video4linux");
}

FakeKernel::~FakeKernel() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto& entry : handles_) CloseRaw(entry.first);
    for (auto& entry : uevents_) CloseRaw(entry.first);
}

int FakeKernel::Fail(int error) {
    errno = error;
    return -1;
}

int FakeKernel::NodeNumberFree() {
    // A number stays taken while a handle holds it, also after an unplug.
    auto held = [this](int number) {
        if (nodes_.count(number)) return true;
        for (const auto& entry : handles_)
            if (entry.second.number == number) return true;
        return false;
    };
    int number = 0;
    while (held(number)) ++number;
    return number;
}

int FakeKernel::CameraIndex(const Camera& cam) const {
    return static_cast<int>(&cam - cameras_.data());
}

void FakeKernel::SendUdevMessage(const std::string& action, int number) {
    if (!udevRunning_) return;
    const std::string name = "video" + std::to_string(number);
    auto node = nodes_.find(number);
    std::string position = "1-1";
    Clock::time_point due = Now();
    if (node != nodes_.end()) {
        const Camera& cam = cameras_[node->second];
        position = cam.spec.busPosition;
        if (action == "add") due = cam.pluggedAt + cam.spec.udevDelay;
    }
    // As sysfs names it: the USB bus, the port, the interface, the node.
    const std::string bus = position.substr(0, position.find('-'));
    const std::string message =
        UdevMessage({"ACTION=" + action,
                     "DEVPATH=/devices/pci0000:00/0000:00:14.0/usb" + bus + "/" + position + "/" +
                         position + ":1.0/video4linux/" + name,
                     "SUBSYSTEM=video4linux", "DEVNAME=" + devRoot_ + "/" + name, "SEQNUM=1"});
    if (due > Now())
        laterUevents_.emplace(due, message);  // once udev's rules have run
    else
        SendUevent(message);
}

FakeKernel::Clock::time_point FakeKernel::DeliverDueUevents() {
    const Clock::time_point now = Now();
    while (!laterUevents_.empty() && laterUevents_.begin()->first <= now) {
        SendUevent(laterUevents_.begin()->second);
        laterUevents_.erase(laterUevents_.begin());
    }
    return laterUevents_.empty() ? Clock::time_point::max() : laterUevents_.begin()->first;
}

bool FakeKernel::AwaitingUdev(const Camera& cam) {
    return Now() < cam.pluggedAt + cam.spec.udevDelay;
}

void FakeKernel::UdevRunning(bool running) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    udevRunning_ = running;
}

void FakeKernel::SendUevent(const std::string& message) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::uint64_t one = 1;
    for (auto& [fd, waiting] : uevents_) {
        waiting.push_back(message);
        (void)!::write(fd, &one, sizeof one);
    }
}

void FakeKernel::OverflowUevents() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::uint64_t one = 1;
    for (auto& entry : uevents_) {
        overflowed_.insert(entry.first);
        (void)!::write(entry.first, &one, sizeof one);
    }
}

int FakeKernel::OpenUevents() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!udevRunning_) return Fail(EPROTONOSUPPORT);  // as good as no netlink here
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return -1;
    uevents_[fd];
    return fd;
}

ssize_t FakeKernel::ReceiveUevent(int fd, char* buffer, std::size_t size) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    DeliverDueUevents();
    auto it = uevents_.find(fd);
    if (it == uevents_.end()) return Fail(EBADF);
    if (overflowed_.erase(fd)) return Fail(ENOBUFS);
    if (it->second.empty()) return Fail(EAGAIN);
    const std::string message = it->second.front();
    it->second.pop_front();
    if (it->second.empty()) {
        std::uint64_t drained;
        (void)!::read(fd, &drained, sizeof drained);
    }
    if (message.size() > size) return 0;  // cut: dropped, as the system's calls do
    std::memcpy(buffer, message.data(), message.size());
    return static_cast<ssize_t>(message.size());
}

void FakeKernel::UseManualClock() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (manualClock_) return;
    manualNow_ = Clock::now();
    manualClock_ = true;
}

void FakeKernel::AdvanceClock(Clock::duration by) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    manualNow_ += by;
}

FakeKernel::Clock::time_point FakeKernel::Now() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return manualClock_ ? manualNow_ : Clock::now();
}

void FakeKernel::WriteSysfs(int camera, int number, bool meta) {
    const CameraSpec& spec = cameras_[camera].spec;
    const fs::path usb =
        fs::path(sysfsRoot_) / "devices/pci0000:00/0000:00:14.0/usb1" / spec.busPosition;
    const fs::path interface = usb / (spec.busPosition + ":1.0");
    fs::create_directories(interface);
    WriteFile(usb / "idVendor", spec.vid);
    WriteFile(usb / "idProduct", spec.pid);
    if (!spec.serial.empty()) WriteFile(usb / "serial", spec.serial);
    WriteFile(usb / "product", spec.card);
    const fs::path node =
        fs::path(sysfsRoot_) / "class/video4linux" / ("video" + std::to_string(number));
    fs::create_directories(node);
    WriteFile(node / "name", spec.card);
    WriteFile(node / "index", meta ? "1" : "0");
    std::error_code error;
    fs::remove(node / "device", error);
    fs::create_directory_symlink(interface, node / "device");
    nodes_[number] = camera;
}

void FakeKernel::RemoveSysfs(int number) {
    SendUdevMessage("remove", number);
    std::error_code error;
    fs::remove_all(fs::path(sysfsRoot_) / "class/video4linux" / ("video" + std::to_string(number)),
                   error);
    nodes_.erase(number);
}

int FakeKernel::Plug(const CameraSpec& spec) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    cameras_.push_back(Camera{});
    cameras_.back().spec = spec;
    const int camera = static_cast<int>(cameras_.size()) - 1;
    Replug(camera);
    return camera;
}

void FakeKernel::Replug(int camera) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Camera& cam = cameras_.at(camera);
    if (cam.present) return;
    cam.present = true;
    cam.pluggedAt = Now();
    cam.captureNumber = NodeNumberFree();
    WriteSysfs(camera, cam.captureNumber, false);
    cam.metaNumber = NodeNumberFree();
    WriteSysfs(camera, cam.metaNumber, true);
    cam.buffers.clear();
    cam.owner = -1;
    cam.streaming = false;
    cam.stalled = false;
    const FakeMode& first = cam.spec.modes.front();
    SetFormat(cam, first.fourcc, first.width, first.height);
    calls_.push_back("plug video" + std::to_string(cam.captureNumber));
    SendUdevMessage("add", cam.captureNumber);
    SendUdevMessage("add", cam.metaNumber);
}

void FakeKernel::UnplugLocked(int camera) {
    Camera& cam = cameras_.at(camera);
    if (!cam.present) return;
    cam.present = false;
    ++cam.generation;
    cam.streaming = false;
    cam.buffers.clear();  // mappings keep their memory until munmap
    cam.owner = -1;
    RemoveSysfs(cam.captureNumber);
    RemoveSysfs(cam.metaNumber);
    // Wake every poll on the camera's handles.
    const std::uint64_t one = 1;
    for (auto& [fd, handle] : handles_)
        if (handle.camera == camera) (void)!::write(fd, &one, sizeof one);
    calls_.push_back("unplug video" + std::to_string(cam.captureNumber));
    cam.captureNumber = cam.metaNumber = -1;
}

void FakeKernel::Unplug(int camera) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    UnplugLocked(camera);
}

std::string FakeKernel::CaptureNode(int camera) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const Camera& cam = cameras_.at(camera);
    return cam.present ? devRoot_ + "/video" + std::to_string(cam.captureNumber) : "";
}

void FakeKernel::Script(int camera, std::vector<Shot> shots) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto& script = cameras_.at(camera).script;
    script.insert(script.end(), shots.begin(), shots.end());
}

void FakeKernel::Stall(int camera, bool stalled) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    cameras_.at(camera).stalled = stalled;
}

void FakeKernel::SetBandwidth(int camera, std::uint64_t bytesPerSecond) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    cameras_.at(camera).spec.bandwidth = bytesPerSecond;
}

void FakeKernel::SetPermitted(int camera, bool permitted) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    cameras_.at(camera).spec.permitted = permitted;
}

void FakeKernel::SetBusBandwidth(const std::string& bus, std::uint64_t bytesPerSecond) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    busBandwidth_[bus] = bytesPerSecond;
}

int FakeKernel::Stat(const char* path, struct stat* out) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!OwnsPath(path)) return ::stat(path, out);
    const std::string prefix = devRoot_ + "/video";
    char* end = nullptr;
    const long number = std::strtol(path + prefix.size(), &end, 10);
    auto node = nodes_.find(static_cast<int>(number));
    if (end == path + prefix.size() || *end != '\0' || node == nodes_.end()) return Fail(ENOENT);
    const Camera& cam = cameras_[node->second];
    // The kernel makes the node root's, 0600; udev gives it its group later.
    const bool udevDone = !AwaitingUdev(cam);
    const struct group* group = ::getgrnam(cam.spec.nodeGroup.c_str());
    *out = {};
    out->st_mode = S_IFCHR | (udevDone && cam.spec.nodeGroup != "root" ? 0660 : 0600);
    out->st_gid = udevDone && group != nullptr ? group->gr_gid : 0;
    // The change time on the system's clock, as old as on the fake's.
    const Clock::time_point changed =
        cam.pluggedAt + (udevDone ? cam.spec.udevDelay : Clock::duration{});
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto at = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) -
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Now() - changed);
    out->st_ctim.tv_sec =
        static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(at).count());
    out->st_ctim.tv_nsec =
        static_cast<long>((at - std::chrono::seconds(out->st_ctim.tv_sec)).count());
    return 0;
}

std::int32_t FakeKernel::ControlValue(int camera, std::uint32_t id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const FakeControl& control : cameras_.at(camera).spec.controls)
        if (control.id == id) return control.value;
    throw std::out_of_range("no such control");
}

void FakeKernel::SetControlValue(int camera, std::uint32_t id, std::int32_t value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (FakeControl& control : cameras_.at(camera).spec.controls)
        if (control.id == id) control.value = value;
}

bool FakeKernel::OwnsPath(const char* path) const {
    const std::string prefix = devRoot_ + "/video";
    return path != nullptr && std::strncmp(path, prefix.c_str(), prefix.size()) == 0;
}

bool FakeKernel::OwnsFd(int fd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return handles_.count(fd) != 0 || uevents_.count(fd) != 0;
}

bool FakeKernel::OwnsMapping(void* address) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return mappings_.count(address) != 0;
}

std::vector<std::string> FakeKernel::Calls() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return calls_;
}

void FakeKernel::ClearCalls() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    calls_.clear();
}

int FakeKernel::OpenHandles() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return static_cast<int>(handles_.size());
}

int FakeKernel::LiveMappings() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int count = 0;
    for (auto& entry : mappings_) count += entry.second.count;
    return count;
}

unsigned long FakeKernel::FramesMade(int camera) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return cameras_.at(camera).made;
}

int FakeKernel::Open(const char* path, int flags) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::string prefix = devRoot_ + "/video";
    if (!OwnsPath(path)) return Fail(ENOENT);
    char* end = nullptr;
    const long number = std::strtol(path + prefix.size(), &end, 10);
    auto node = nodes_.find(static_cast<int>(number));
    if (end == path + prefix.size() || *end != '\0' || node == nodes_.end()) return Fail(ENOENT);
    Camera& cam = cameras_[node->second];
    if (!cam.spec.permitted || AwaitingUdev(cam) || cam.spec.nodeGroup == "root")
        return Fail(EACCES);
    if (cam.spec.exclusive)
        for (const auto& entry : handles_)
            if (entry.second.camera == node->second && entry.second.generation == cam.generation)
                return Fail(EBUSY);
    // v4l2 opens in any access mode; mmap for writing wants a writable one.
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return -1;
    Handle handle;
    handle.camera = node->second;
    handle.meta = number == cam.metaNumber;
    handle.generation = cam.generation;
    handle.number = static_cast<int>(number);
    handle.writable = (flags & O_ACCMODE) != O_RDONLY;
    handle.node = "video" + std::to_string(number);
    handles_[fd] = handle;
    calls_.push_back("open " + handle.node);
    return fd;
}

int FakeKernel::Close(int fd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (uevents_.erase(fd)) {
        overflowed_.erase(fd);
        CloseRaw(fd);
        return 0;
    }
    auto it = handles_.find(fd);
    if (it == handles_.end()) return Fail(EBADF);
    Handle handle = it->second;
    Camera& cam = cameras_[handle.camera];
    if (cam.generation == handle.generation && cam.owner == fd) {
        // Release: the queue stops and its buffers go (mappings keep theirs).
        cam.streaming = false;
        cam.buffers.clear();
        cam.owner = -1;
    }
    handles_.erase(it);
    CloseRaw(fd);
    calls_.push_back("close " + handle.node);
    return 0;
}

FakeKernel::Camera* FakeKernel::Alive(int fd, Handle*& handle) {
    auto it = handles_.find(fd);
    if (it == handles_.end()) {
        errno = EBADF;
        return nullptr;
    }
    handle = &it->second;
    Camera& cam = cameras_[handle->camera];
    if (!cam.present || cam.generation != handle->generation) {
        errno = ENODEV;
        return nullptr;
    }
    return &cam;
}

void FakeKernel::SetFormat(Camera& cam, std::uint32_t fourcc, std::uint32_t width,
                           std::uint32_t height) {
    bool known = false;
    for (const FakeMode& m : cam.spec.modes) known = known || m.fourcc == fourcc;
    if (!known) fourcc = cam.spec.modes.front().fourcc;
    const FakeMode* best = nullptr;
    long bestDistance = LONG_MAX;
    std::uint32_t bestWidth = 0, bestHeight = 0;
    for (const FakeMode& m : cam.spec.modes) {
        if (m.fourcc != fourcc) continue;
        std::uint32_t w = m.width, h = m.height;
        if (m.maxWidth > 0) {  // a range: the nearest step inside it
            auto fit = [](std::uint32_t want, std::uint32_t low, std::uint32_t high,
                          std::uint32_t step) {
                want = std::clamp(want, low, high);
                return low + (want - low + step / 2) / step * step;
            };
            w = std::min(fit(width, m.width, m.maxWidth, m.stepWidth), m.maxWidth);
            h = std::min(fit(height, m.height, m.maxHeight, m.stepHeight), m.maxHeight);
        }
        const long distance = std::labs(long(w) - long(width)) + std::labs(long(h) - long(height));
        if (distance < bestDistance) {
            best = &m;
            bestDistance = distance;
            bestWidth = w;
            bestHeight = h;
        }
    }
    cam.format = {};
    cam.format.pixelformat = fourcc;
    cam.format.width = bestWidth;
    cam.format.height = bestHeight;
    cam.format.field = V4L2_FIELD_NONE;
    const bool yuyv = fourcc == V4L2_PIX_FMT_YUYV;
    cam.format.bytesperline = yuyv ? bestWidth * 2 : 0;
    cam.format.sizeimage =
        yuyv ? bestWidth * bestHeight * 2 : std::max<std::uint32_t>(bestWidth * bestHeight, 65536);
    cam.format.colorspace = V4L2_COLORSPACE_SRGB;
    cam.interval = {1, best->fps.front()};  // a new format starts at its fastest rate
}

int FakeKernel::Ioctl(int fd, unsigned long request, void* arg) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Handle* handle = nullptr;
    Camera* cam = Alive(fd, handle);
    if (cam == nullptr) {
        if (handle) calls_.push_back("ENODEV " + std::to_string(request & 0xFF));
        return -1;
    }
    if (request == VIDIOC_QUERYCAP) {
        auto* caps = static_cast<v4l2_capability*>(arg);
        *caps = {};
        std::snprintf(reinterpret_cast<char*>(caps->driver), sizeof caps->driver, "uvcvideo");
        std::snprintf(reinterpret_cast<char*>(caps->card), sizeof caps->card, "%s",
                      cam->spec.card.c_str());
        std::snprintf(reinterpret_cast<char*>(caps->bus_info), sizeof caps->bus_info,
                      "usb-0000:00:14.0-%s", cam->spec.busPosition.c_str());
        caps->version = 0x060100;
        caps->device_caps = handle->meta ? V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING
                                         : V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        caps->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING |
                             V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    if (handle->meta) {
        // The metadata node knows its own buffer type only.
        if (request == VIDIOC_ENUM_FMT) {
            auto* d = static_cast<v4l2_fmtdesc*>(arg);
            if (d->type != V4L2_BUF_TYPE_META_CAPTURE || d->index > 0) return Fail(EINVAL);
            d->pixelformat = kMetaFormat;
            return 0;
        }
        return Fail(EINVAL);
    }
    return IoctlCapture(fd, *handle, *cam, request, arg);
}

int FakeKernel::IoctlCapture(int fd, Handle& handle, Camera& cam, unsigned long request,
                             void* arg) {
    (void)handle;
    switch (request) {
        case VIDIOC_ENUM_FMT: {
            auto* d = static_cast<v4l2_fmtdesc*>(arg);
            if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
            std::vector<std::uint32_t> formats;
            for (const FakeMode& m : cam.spec.modes)
                if (std::find(formats.begin(), formats.end(), m.fourcc) == formats.end())
                    formats.push_back(m.fourcc);
            if (d->index >= formats.size()) return Fail(EINVAL);
            d->pixelformat = formats[d->index];
            d->flags = d->pixelformat == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0;
            std::snprintf(reinterpret_cast<char*>(d->description), sizeof d->description, "%s",
                          Fourcc(d->pixelformat).c_str());
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            auto* s = static_cast<v4l2_frmsizeenum*>(arg);
            std::uint32_t seen = 0;
            for (const FakeMode& m : cam.spec.modes) {
                if (m.fourcc != s->pixel_format) continue;
                if (m.maxWidth > 0) {  // a range is the one and only entry (index 0)
                    if (s->index != 0) return Fail(EINVAL);
                    s->type = m.stepWidth == 1 && m.stepHeight == 1 ? V4L2_FRMSIZE_TYPE_CONTINUOUS
                                                                    : V4L2_FRMSIZE_TYPE_STEPWISE;
                    s->stepwise = {m.width,  m.maxWidth,  m.stepWidth,
                                   m.height, m.maxHeight, m.stepHeight};
                    return 0;
                }
                if (seen++ == s->index) {
                    s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                    s->discrete = {m.width, m.height};
                    return 0;
                }
            }
            return Fail(EINVAL);
        }
        case VIDIOC_ENUM_FRAMEINTERVALS: {
            auto* i = static_cast<v4l2_frmivalenum*>(arg);
            const FakeMode* m = FindMode(cam, i->pixel_format, i->width, i->height);
            if (m == nullptr) return Fail(EINVAL);
            if (m->slowestFps > 0) {
                if (i->index != 0) return Fail(EINVAL);
                i->type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
                i->stepwise = {{1, m->fps.front()}, {1, m->slowestFps}, {1, 1}};
                return 0;
            }
            if (i->index >= m->fps.size()) return Fail(EINVAL);
            i->type = V4L2_FRMIVAL_TYPE_DISCRETE;
            i->discrete = {1, m->fps[i->index]};
            return 0;
        }
        case VIDIOC_G_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
            f->fmt.pix = cam.format;
            return 0;
        }
        case VIDIOC_S_FMT:
        case VIDIOC_TRY_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
            if (request == VIDIOC_S_FMT && (!cam.buffers.empty() || cam.streaming))
                return Fail(EBUSY);
            if (request == VIDIOC_S_FMT &&
                Refuses(cam, request, f->fmt.pix.pixelformat, f->fmt.pix.width, f->fmt.pix.height))
                return Fail(EIO);
            Camera probe = cam;
            SetFormat(probe, f->fmt.pix.pixelformat, f->fmt.pix.width, f->fmt.pix.height);
            f->fmt.pix = probe.format;
            if (request == VIDIOC_S_FMT) {
                cam.format = probe.format;
                cam.interval = probe.interval;
                calls_.push_back("S_FMT " + Fourcc(cam.format.pixelformat) + " " +
                                 std::to_string(cam.format.width) + "x" +
                                 std::to_string(cam.format.height));
            }
            return 0;
        }
        case VIDIOC_G_PARM:
        case VIDIOC_S_PARM: {
            auto* p = static_cast<v4l2_streamparm*>(arg);
            if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
            if (request == VIDIOC_S_PARM) {
                if (cam.streaming) return Fail(EBUSY);
                if (Refuses(cam, request, cam.format.pixelformat, cam.format.width,
                            cam.format.height))
                    return Fail(EIO);
                const v4l2_fract want = p->parm.capture.timeperframe;
                const double wantFps =
                    want.numerator ? double(want.denominator) / want.numerator : 0;
                if (const FakeMode* m = FindMode(cam, cam.format.pixelformat, cam.format.width,
                                                 cam.format.height)) {
                    std::uint32_t best = m->fps.front();
                    if (m->slowestFps > 0 && wantFps > 0)
                        best = static_cast<std::uint32_t>(
                            std::clamp<double>(wantFps + 0.5, m->slowestFps, m->fps.front()));
                    else
                        for (std::uint32_t fps : m->fps)
                            if (std::abs(fps - wantFps) < std::abs(best - wantFps)) best = fps;
                    cam.interval = {1, best};
                }
                calls_.push_back("S_PARM 1/" + std::to_string(cam.interval.denominator));
            }
            p->parm.capture = {};
            p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
            p->parm.capture.timeperframe = cam.interval;
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto* r = static_cast<v4l2_requestbuffers*>(arg);
            if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP)
                return Fail(EINVAL);
            if (cam.owner >= 0 && cam.owner != fd) return Fail(EBUSY);
            // vb2 stops a streaming queue, and buffers still mapped are
            // orphaned: their memory lives on until munmap.
            cam.streaming = false;
            cam.queued.clear();
            cam.done.clear();
            cam.buffers.clear();
            cam.owner = -1;
            calls_.push_back("REQBUFS " + std::to_string(r->count));
            if (r->count == 0) return 0;
            r->count = std::clamp<std::uint32_t>(r->count, 2, 8);
            cam.buffers.resize(r->count);
            for (Buffer& b : cam.buffers) {
                b.length = cam.format.sizeimage;
                b.memory = std::shared_ptr<unsigned char[]>(new unsigned char[b.length]);
            }
            cam.owner = fd;
            return 0;
        }
        case VIDIOC_QUERYBUF:
        case VIDIOC_QBUF:
        case VIDIOC_DQBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP)
                return Fail(EINVAL);
            if (cam.owner != fd) return Fail(cam.owner < 0 ? EINVAL : EBUSY);
            if (request == VIDIOC_DQBUF) {
                if (!cam.streaming) return Fail(EINVAL);
                const int cameraIndex = CameraIndex(cam);
                Advance(cam);
                if (!cameras_[cameraIndex].present) return Fail(ENODEV);  // went mid-frame
                if (cam.done.empty()) return Fail(EAGAIN);
                const std::uint32_t index = cam.done.front();
                cam.done.pop_front();
                Buffer& buffer = cam.buffers[index];
                buffer.state = Buffer::State::kIdle;
                *b = {};
                b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
                b->memory = V4L2_MEMORY_MMAP;
                b->index = index;
                b->bytesused = buffer.bytesUsed;
                b->flags = buffer.flags | V4L2_BUF_FLAG_MAPPED;
                b->sequence = buffer.sequence;
                b->length = static_cast<std::uint32_t>(buffer.length);
                b->m.offset = index << 24;
                if (cam.done.empty()) {
                    std::uint64_t drained;
                    (void)!::read(fd, &drained, sizeof drained);
                }
                calls_.push_back("DQBUF " + std::to_string(index));
                return 0;
            }
            if (b->index >= cam.buffers.size()) return Fail(EINVAL);
            Buffer& buffer = cam.buffers[b->index];
            if (request == VIDIOC_QUERYBUF) {
                b->length = static_cast<std::uint32_t>(buffer.length);
                b->m.offset = b->index << 24;
                b->flags = (buffer.maps ? V4L2_BUF_FLAG_MAPPED : 0) |
                           (buffer.state == Buffer::State::kQueued ? V4L2_BUF_FLAG_QUEUED : 0) |
                           (buffer.state == Buffer::State::kDone ? V4L2_BUF_FLAG_DONE : 0);
                return 0;
            }
            if (buffer.state != Buffer::State::kIdle) return Fail(EINVAL);  // queued twice
            buffer.state = Buffer::State::kQueued;
            cam.queued.push_back(b->index);
            calls_.push_back("QBUF " + std::to_string(b->index));
            return 0;
        }
        case VIDIOC_STREAMON:
        case VIDIOC_STREAMOFF: {
            if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
            if (cam.owner != fd) return Fail(cam.owner < 0 ? EINVAL : EBUSY);
            if (request == VIDIOC_STREAMON) {
                if (cam.buffers.empty()) return Fail(EINVAL);
                if (!cam.streaming) {
                    // What the mode needs on the bus: uncompressed frames whole,
                    // MJPEG (the payload size the camera asks for) a quarter of that.
                    if ((cam.spec.bandwidth > 0 && StreamLoad(cam) > cam.spec.bandwidth) ||
                        !BusCarries(cam)) {
                        calls_.push_back("STREAMON " +
                                         std::string(std::strerror(cam.spec.bandwidthError)));
                        return Fail(cam.spec.bandwidthError);
                    }
                    cam.streaming = true;
                    cam.streamStart = Now();
                    cam.due = 0;
                    cam.sinceStreamOn = 0;
                }
                calls_.push_back("STREAMON");
                return 0;
            }
            cam.streaming = false;
            for (Buffer& buffer : cam.buffers) buffer.state = Buffer::State::kIdle;
            cam.queued.clear();
            cam.done.clear();
            std::uint64_t drained;
            (void)!::read(fd, &drained, sizeof drained);
            calls_.push_back("STREAMOFF");
            return 0;
        }
        case VIDIOC_QUERYCTRL:
        case VIDIOC_QUERYMENU:
        case VIDIOC_G_CTRL:
        case VIDIOC_S_CTRL:
            return IoctlControl(cam, request, arg);
        default:
            return Fail(ENOTTY);
    }
}

// What the mode needs on the bus: uncompressed frames whole, MJPEG (the
// payload size the camera asks for) a quarter of that.
double FakeKernel::StreamLoad(const Camera& cam) const {
    const double fps = double(cam.interval.denominator) / cam.interval.numerator;
    const double pixels = double(cam.format.width) * cam.format.height;
    const double perPixel = cam.format.pixelformat == V4L2_PIX_FMT_YUYV ? 2 : 0.5;
    return pixels * perPixel * fps;
}

// Whether the camera's bus has room for its mode beside the cameras already
// streaming on it.
bool FakeKernel::BusCarries(const Camera& cam) {
    auto bus = [](const Camera& c) {
        return c.spec.busPosition.substr(0, c.spec.busPosition.find('-'));
    };
    auto limit = busBandwidth_.find(bus(cam));
    if (limit == busBandwidth_.end() || limit->second == 0) return true;
    double used = StreamLoad(cam);
    for (const Camera& other : cameras_)
        if (&other != &cam && other.present && other.streaming && bus(other) == bus(cam))
            used += StreamLoad(other);
    return used <= double(limit->second);
}

bool FakeKernel::Refuses(Camera& cam, unsigned long request, std::uint32_t fourcc,
                         std::uint32_t width, std::uint32_t height) {
    for (FakeRefusal& refusal : cam.spec.refusals) {
        if (refusal.request != request || refusal.fourcc != fourcc || refusal.width != width ||
            refusal.height != height || refusal.times == 0)
            continue;
        if (refusal.times > 0) --refusal.times;
        calls_.push_back(std::string(request == VIDIOC_S_FMT ? "S_FMT" : "S_PARM") + " EIO");
        return true;
    }
    return false;
}

int FakeKernel::BrightnessLevel(const Camera& cam) const {
    // From a fifth of the full picture on the first frame to all of it once settled.
    const unsigned long settle = static_cast<unsigned long>(std::max(0, cam.spec.settleFrames));
    if (cam.sinceStreamOn >= settle) return 1000;
    return static_cast<int>(200 + 800 * cam.sinceStreamOn / settle);
}

const std::vector<unsigned char>& FakeKernel::GoodJpeg(std::uint32_t width, std::uint32_t height,
                                                       int permille) {
    const std::uint64_t key =
        (std::uint64_t(permille) << 48) | (std::uint64_t(width) << 24) | height;
    auto it = jpegs_.find(key);
    if (it == jpegs_.end())
        it = jpegs_
                 .emplace(key, permille < 0 ? MakePlainPageJpeg(width, height)
                                            : MakeJpeg(width, height, 0, permille / 1000.0))
                 .first;
    return it->second;
}

const FakeMode* FakeKernel::FindMode(const Camera& cam, std::uint32_t fourcc, std::uint32_t width,
                                     std::uint32_t height) const {
    for (const FakeMode& m : cam.spec.modes) {
        if (m.fourcc != fourcc) continue;
        if (m.maxWidth > 0 ? width >= m.width && width <= m.maxWidth && height >= m.height &&
                                 height <= m.maxHeight
                           : m.width == width && m.height == height)
            return &m;
    }
    return nullptr;
}

// uvcvideo's answers: QUERYCTRL by id or the next after it, QUERYMENU for
// the values a menu has (EINVAL for its gaps), menus refuse values they do
// not have with ERANGE, integers are clamped to their range and step.
int FakeKernel::IoctlControl(Camera& cam, unsigned long request, void* arg) {
    auto find = [&cam](std::uint32_t id) -> FakeControl* {
        for (FakeControl& control : cam.spec.controls)
            if (control.id == id) return &control;
        return nullptr;
    };
    switch (request) {
        case VIDIOC_QUERYCTRL: {
            auto* q = static_cast<v4l2_queryctrl*>(arg);
            FakeControl* control = nullptr;
            if (q->id & V4L2_CTRL_FLAG_NEXT_CTRL) {
                const std::uint32_t after = q->id & ~V4L2_CTRL_FLAG_NEXT_CTRL;
                for (FakeControl& c : cam.spec.controls)
                    if (c.id > after && (!control || c.id < control->id)) control = &c;
            } else {
                control = find(q->id);
            }
            if (control == nullptr) return Fail(EINVAL);
            *q = {};
            q->id = control->id;
            q->type = control->type;
            std::snprintf(reinterpret_cast<char*>(q->name), sizeof q->name, "%s",
                          control->name.c_str());
            q->minimum = control->minimum;
            q->maximum = control->maximum;
            q->step = control->step;
            q->default_value = control->defaultValue;
            return 0;
        }
        case VIDIOC_QUERYMENU: {
            auto* m = static_cast<v4l2_querymenu*>(arg);
            FakeControl* control = find(m->id);
            if (control == nullptr || control->type != V4L2_CTRL_TYPE_MENU) return Fail(EINVAL);
            const std::int32_t value = static_cast<std::int32_t>(m->index);
            if (std::find(control->menu.begin(), control->menu.end(), value) == control->menu.end())
                return Fail(EINVAL);
            std::snprintf(reinterpret_cast<char*>(m->name), sizeof m->name, "Item %d", value);
            return 0;
        }
        case VIDIOC_G_CTRL:
        case VIDIOC_S_CTRL: {
            auto* c = static_cast<v4l2_control*>(arg);
            FakeControl* control = find(c->id);
            if (control == nullptr) return Fail(EINVAL);
            if (request == VIDIOC_G_CTRL) {
                c->value = control->value;
                return 0;
            }
            if (control->fails) return Fail(EIO);
            std::int32_t value = c->value;
            if (control->type == V4L2_CTRL_TYPE_MENU) {
                if (std::find(control->menu.begin(), control->menu.end(), value) ==
                    control->menu.end())
                    return Fail(ERANGE);
            } else {
                const std::int32_t step = std::max(1, control->step);
                value = std::clamp(value, control->minimum, control->maximum);
                value = control->minimum + (value - control->minimum + step / 2) / step * step;
                value = std::min(value, control->maximum);
            }
            control->value = value;
            c->value = value;
            calls_.push_back("S_CTRL " + control->name + " " + std::to_string(value));
            return 0;
        }
        default:
            return Fail(ENOTTY);
    }
}

void FakeKernel::Fill(Camera& cam, Buffer& buffer, int cameraIndex) {
    Shot shot = Shot::kGood;
    if (!cam.script.empty()) {
        shot = cam.script.front();
        cam.script.pop_front();
    }
    buffer.sequence = cam.sequence++;
    buffer.flags = 0;
    const std::uint32_t w = cam.format.width, h = cam.format.height;
    unsigned char* out = buffer.memory.get();
    std::size_t size = 0;
    const int brightness = BrightnessLevel(cam);
    const bool blank =
        cam.sinceStreamOn < static_cast<unsigned long>(std::max(0, cam.spec.blankFrames));
    ++cam.sinceStreamOn;
    if (cam.format.pixelformat == V4L2_PIX_FMT_YUYV) {
        size = std::size_t(w) * h * 2;
        auto luma = [brightness](std::uint32_t value) {
            return static_cast<unsigned char>((value & 0xFF) * brightness / 1000);
        };
        for (std::uint32_t y = 0; y < h; ++y) {
            unsigned char* row = out + std::size_t(y) * w * 2;
            for (std::uint32_t x = 0; x < w; x += 2) {
                row[2 * x] = luma(x + y + buffer.sequence);
                row[2 * x + 1] = static_cast<unsigned char>(x * 255 / w);
                row[2 * x + 2] = luma(x + 1 + y + buffer.sequence);
                row[2 * x + 3] = static_cast<unsigned char>(y * 255 / h);
            }
        }
        if (cam.spec.plainPage)
            for (std::uint32_t y = 0; y < h; ++y)
                for (std::uint32_t x = 0; x < w; ++x) {
                    out[(std::size_t(y) * w + x) * 2] = PlainPageLevel(x, w);
                    out[(std::size_t(y) * w + x) * 2 + 1] = 128;
                }
        if (blank) std::memset(out, 0, size);  // all zeros: green once converted
        if (shot == Shot::kCorrupt || shot == Shot::kTruncated) size /= 3;
    } else {
        // A comment with the frame number, so that frames differ, and the
        // time it was filled (CLOCK_MONOTONIC, ns), so that a page can tell
        // how long it took to arrive. A good frame is written straight into
        // the buffer and stamped last, as the frame is complete; the others
        // are made up in a copy first.
        unsigned char comment[16] = {0xFF, 0xFE, 0x00, 0x0E};
        for (int i = 0; i < 4; ++i)
            comment[4 + i] = static_cast<unsigned char>(buffer.sequence >> (24 - 8 * i));
        auto stamp = [&comment] {
            const std::uint64_t filled =
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::steady_clock::now().time_since_epoch())
                                               .count());
            for (int i = 0; i < 8; ++i)
                comment[8 + i] = static_cast<unsigned char>(filled >> (56 - 8 * i));
        };
        const std::vector<unsigned char>& good = GoodJpeg(w, h,
                                                          blank                ? 0
                                                          : cam.spec.plainPage ? -1
                                                                               : brightness);
        if (shot != Shot::kGood || good.size() + sizeof comment > buffer.length) {
            std::vector<unsigned char> jpeg = good;
            stamp();
            jpeg.insert(jpeg.begin() + 2, comment, comment + 16);
            switch (shot) {
                case Shot::kTruncated:
                    jpeg.resize(jpeg.size() * 6 / 10);
                    break;
                case Shot::kPadded:
                    jpeg.resize(jpeg.size() + 4096, 0);
                    break;
                case Shot::kNoHuffman:
                    jpeg = WithoutHuffman(jpeg);
                    break;
                case Shot::kCorrupt:
                    std::fill(jpeg.begin(), jpeg.begin() + std::min<std::size_t>(jpeg.size(), 2000),
                              0x55);
                    jpeg.resize(std::min<std::size_t>(jpeg.size(), 2000));
                    break;
                default:
                    break;
            }
            size = std::min(jpeg.size(), buffer.length);
            std::memcpy(out, jpeg.data(), size);
        } else {
            size = good.size() + sizeof comment;
            std::memcpy(out, good.data(), 2);
            std::memcpy(out + 2 + sizeof comment, good.data() + 2, good.size() - 2);
            stamp();
            std::memcpy(out + 2, comment, sizeof comment);
        }
    }
    if (shot == Shot::kErrorFlag) {
        size /= 2;
        buffer.flags = V4L2_BUF_FLAG_ERROR;
    }
    buffer.bytesUsed = static_cast<std::uint32_t>(size);
    ++cam.made;
    if (shot == Shot::kUnplugMidFrame) UnplugLocked(cameraIndex);
}

void FakeKernel::Advance(Camera& cam) {
    if (!cam.streaming || cam.interval.denominator == 0) return;
    const int cameraIndex = CameraIndex(cam);
    const double period = double(cam.interval.numerator) / cam.interval.denominator;
    const double elapsed = std::max(
        0.0, std::chrono::duration<double>(Now() - cam.streamStart - cam.spec.startup).count());
    const unsigned long periods = static_cast<unsigned long>(elapsed / period + 1e-9);
    // Frames that came while nobody took them are lost, as on a real camera.
    if (periods > cam.due + cam.buffers.size()) {
        cam.sequence += periods - cam.buffers.size() - cam.due;
        cam.due = periods - cam.buffers.size();
    }
    while (cam.due < periods && cam.present && cam.streaming) {
        ++cam.due;
        if (cam.queued.empty() || cam.stalled) {
            ++cam.sequence;  // no buffer, or nothing sent: no frame
            continue;
        }
        const std::uint32_t index = cam.queued.front();
        cam.queued.pop_front();
        Buffer& buffer = cam.buffers[index];
        Fill(cam, buffer, cameraIndex);
        if (!cameras_[cameraIndex].present) return;  // unplugged mid-frame
        if ((buffer.flags & V4L2_BUF_FLAG_ERROR) && cam.spec.dropsErrorBuffers) {
            cam.queued.push_front(index);  // the driver reuses it: nothing reaches the program
            continue;
        }
        buffer.state = Buffer::State::kDone;
        cam.done.push_back(index);
        const std::uint64_t one = 1;
        (void)!::write(cam.owner, &one, sizeof one);
    }
}

void* FakeKernel::Mmap(std::size_t length, int prot, int flags, int fd, off_t offset) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Handle* handle = nullptr;
    Camera* cam = Alive(fd, handle);
    if (cam == nullptr) return MAP_FAILED;
    if (!(flags & MAP_SHARED) || !(prot & PROT_READ)) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    if ((prot & PROT_WRITE) && !handle->writable) {
        errno = EACCES;  // a shared writable mapping of a read-only file
        return MAP_FAILED;
    }
    const std::size_t index = static_cast<std::size_t>(offset) >> 24;
    if (cam->owner != fd || index >= cam->buffers.size() ||
        (static_cast<std::size_t>(offset) & 0xFFFFFF) != 0 || length > cam->buffers[index].length) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    Buffer& buffer = cam->buffers[index];
    ++buffer.maps;
    void* address = buffer.memory.get();
    Mapping& mapping = mappings_[address];
    mapping.memory = buffer.memory;
    mapping.length = length;
    mapping.camera = static_cast<int>(cam - cameras_.data());
    mapping.generation = cam->generation;
    mapping.index = index;
    ++mapping.count;
    return address;
}

int FakeKernel::Munmap(void* address, std::size_t length) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = mappings_.find(address);
    if (it == mappings_.end() || it->second.length != length) return Fail(EINVAL);
    Mapping& mapping = it->second;
    Camera& cam = cameras_[mapping.camera];
    if (cam.generation == mapping.generation && mapping.index < cam.buffers.size() &&
        cam.buffers[mapping.index].memory == mapping.memory)
        --cam.buffers[mapping.index].maps;
    if (--mapping.count == 0) mappings_.erase(it);
    calls_.push_back("munmap");
    return 0;
}

int FakeKernel::Poll(pollfd* fds, nfds_t count, int timeoutMs) {
    const Clock::time_point deadline =
        timeoutMs < 0 ? Clock::time_point::max() : Now() + std::chrono::milliseconds(timeoutMs);
    std::vector<pollfd> waits(fds, fds + count);
    for (;;) {
        int ready = 0;
        Clock::time_point nextFrame = Clock::time_point::max();
        bool manual = false;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            manual = manualClock_;
            nextFrame = DeliverDueUevents();
            for (nfds_t i = 0; i < count; ++i) {
                fds[i].revents = 0;
                if (auto uevents = uevents_.find(fds[i].fd); uevents != uevents_.end()) {
                    if (!uevents->second.empty()) fds[i].revents = fds[i].events & POLLIN;
                    if (fds[i].revents) ++ready;
                    continue;
                }
                auto it = handles_.find(fds[i].fd);
                if (it == handles_.end()) continue;
                Handle* handle = nullptr;
                Camera* cam = Alive(fds[i].fd, handle);
                if (cam == nullptr) {
                    fds[i].revents = POLLERR | POLLHUP;
                } else if (!cam->streaming || cam->owner != fds[i].fd) {
                    fds[i].revents = POLLERR;  // vb2: nothing to wait for
                } else {
                    Advance(*cam);
                    if (!cam->present)
                        fds[i].revents = POLLERR | POLLHUP;
                    else if (!cam->done.empty())
                        fds[i].revents = fds[i].events & (POLLIN | POLLRDNORM);
                    const double period =
                        double(cam->interval.numerator) / cam->interval.denominator;
                    // Rounded up, so that the frame is due by then.
                    nextFrame = std::min(
                        nextFrame, cam->streamStart + cam->spec.startup +
                                       std::chrono::ceil<Clock::duration>(
                                           std::chrono::duration<double>(period * (cam->due + 1))));
                }
                if (fds[i].revents) ++ready;
            }
        }
        // The other descriptors, as they are now.
        for (nfds_t i = 0; i < count; ++i) waits[i] = {fds[i].fd, fds[i].events, 0};
        std::vector<nfds_t> others;
        for (nfds_t i = 0; i < count; ++i)
            if (!OwnsFd(fds[i].fd)) others.push_back(i);
        int othersReady = 0;
        auto pollOthers = [&] {
            for (nfds_t i : others) {
                pollfd one = {fds[i].fd, fds[i].events, 0};
                if (PollRaw(&one, 1, 0) > 0) {
                    fds[i].revents = one.revents;
                    ++othersReady;
                }
            }
        };
        if (ready == 0 && manual) {
            // A test's clock: what is ready now, else straight on to the next
            // frame or the timeout.
            pollOthers();
            if (othersReady > 0) return othersReady;
            const Clock::time_point now = Now();
            if (now >= deadline) return 0;
            const Clock::time_point until = std::min(deadline, nextFrame);
            if (until == Clock::time_point::max()) {
                // Nothing will come on the fake's clock: wait for the others.
                if (PollRaw(waits.data(), count, -1) < 0 && errno != EINTR) return -1;
            } else {
                std::lock_guard<std::recursive_mutex> lock(mutex_);
                manualNow_ = std::max(manualNow_, until);
            }
            continue;
        }
        if (ready == 0) {
            const Clock::time_point now = Now();
            if (now >= deadline) return 0;
            const Clock::time_point until = std::min(deadline, nextFrame);
            const long wait = std::max<long>(
                1, std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1);
            // Sleep on everything: our eventfds wake on unplug, the others on their own.
            if (PollRaw(waits.data(), count, static_cast<int>(wait)) < 0 && errno != EINTR)
                return -1;
        }
        pollOthers();
        if (ready + othersReady > 0) return ready + othersReady;
    }
}

}  // namespace fake_v4l2
