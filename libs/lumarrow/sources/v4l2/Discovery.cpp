#include "sources/v4l2/Discovery.h"

#include <grp.h>
#include <linux/videodev2.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "FileIo.h"
#include "LogTopics.h"
#include "sources/v4l2/V4l2Device.h"
#include "torvane/common/Printf.h"

namespace lumarrow {
namespace {

// A node changed less than this long ago may still be waiting for udev to
// give it its group and mode.
constexpr auto kUdevSettleTime = std::chrono::seconds(1);

// Node number for sorting: video10 after video9.
int NodeNumber(const std::string& name) { return std::atoi(name.c_str() + 5); }

// The node's USB ids and position; the identity from them and the node's
// index within its device (a camera's capture node is 0, its metadata 1).
FoundCamera ReadSysfs(const std::string& classFolder, const std::string& name,
                      const SystemRoots& roots) {
    FoundCamera found;
    found.node = roots.dev + "/" + name;
    const std::string node = classFolder + "/" + name;
    // device is the USB interface; the USB device is the folder above it.
    const std::string usb = node + "/device/..";
    found.vid = ReadFirstLine(usb + "/idVendor");
    found.pid = ReadFirstLine(usb + "/idProduct");
    found.serial = ReadFirstLine(usb + "/serial");
    std::error_code error;
    const auto real = std::filesystem::canonical(node + "/device", error);
    if (!error) found.busPosition = real.parent_path().filename().string();
    found.name = ReadFirstLine(node + "/name");
    const std::string index = ReadFirstLine(node + "/index");
    if (found.vid.empty()) {
        found.identity = "node:" + name;  // not USB: the node is all we know
    } else {
        found.identity = found.vid + ":" + found.pid + ":" +
                         (found.serial.empty() ? "@" + found.busPosition : found.serial) + ":" +
                         (index.empty() ? "0" : index);
    }
    return found;
}

std::vector<std::string> NodeNames(const std::string& classFolder) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(classFolder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("video", 0) == 0 && name.size() > 5) names.push_back(name);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return NodeNumber(a) < NodeNumber(b);
    });
    return names;
}

// The group a node had when it was first refused: udev changing it is its
// word that it has finished with the node.
bool GroupChanged(const std::string& node, gid_t group) {
    static std::mutex mutex;
    static std::map<std::string, gid_t> firstSeen;
    std::lock_guard<std::mutex> lock(mutex);
    const auto seen = firstSeen.emplace(node, group);
    if (seen.second) return false;
    const bool changed = seen.first->second != group;
    seen.first->second = group;
    return changed;
}

// How long ago the node's owner, group or mode last changed, to the
// nanosecond (a node made at x.987 s is 50 ms old at x+1.037 s).
std::chrono::nanoseconds NodeAge(const struct stat& info) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::chrono::seconds(now.tv_sec - info.st_ctim.tv_sec) +
           std::chrono::nanoseconds(now.tv_nsec - info.st_ctim.tv_nsec);
}

// A camera's own reopens look often while it is away: their advice comes at
// most once a minute per node (a listing gives it each time).
bool AdvisedLately(const std::string& node) {
    static std::mutex mutex;
    static std::map<std::string, std::chrono::steady_clock::time_point> last;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    auto it = last.find(node);
    if (it != last.end() && now - it->second < std::chrono::minutes(1)) return true;
    last[node] = now;
    return false;
}

// The advice, each time a node stays unopenable once udev has settled it;
// never naming root's group: a node udev left to root needs a rule.
void ReportNoPermission(DeviceCalls& calls, const std::string& node, bool udevDone,
                        bool everyTime) {
    struct stat info {};
    if (calls.Stat(node.c_str(), &info) != 0) {
        common::Log(kV4l2Log) << "libLumarrow: no permission to open the camera " << node
                              << ". Add your user to the group 'video' (sudo usermod -aG video "
                                 "$USER), then log out and in again.";
        return;
    }
    const bool groupChanged = GroupChanged(node, info.st_gid);
    if (!udevDone && !groupChanged && NodeAge(info) < kUdevSettleTime) return;
    if (!everyTime && AdvisedLately(node)) return;
    const struct group* entry = info.st_gid == 0 ? nullptr : ::getgrgid(info.st_gid);
    if (entry == nullptr) {
        common::Log(kV4l2Log) << common::Printf(
            "libLumarrow: no permission to open the camera %s, and no udev rule gives "
            "access to it (owner %u, group %u, mode %04o). Add one, e.g. the line "
            "SUBSYSTEM==\"video4linux\", GROUP=\"video\", MODE=\"0660\" in "
            "/etc/udev/rules.d/70-camera.rules, then run sudo udevadm control --reload "
            "&& sudo udevadm trigger, and add your user to the group 'video' (sudo "
            "usermod -aG video $USER).",
            node.c_str(), unsigned(info.st_uid), unsigned(info.st_gid),
            unsigned(info.st_mode & 07777));
        return;
    }
    common::Log(kV4l2Log) << "libLumarrow: no permission to open the camera " << node
                          << ". Add your user to the group '" << entry->gr_name
                          << "' (sudo usermod -aG " << entry->gr_name
                          << " $USER), then log out and in again.";
}

// A capture node whose formats this library cannot show (a laptop's
// infrared camera with GREY only, an H.264-only node): said once per node.
void ReportUnusable(const FoundCamera& found, const std::vector<std::uint32_t>& formats) {
    static std::mutex mutex;
    static std::set<std::string> reported;
    std::lock_guard<std::mutex> lock(mutex);
    if (!reported.insert(found.node).second) return;
    std::string list;
    for (std::uint32_t fourcc : formats) list += (list.empty() ? "" : ", ") + FourccText(fourcc);
    common::Log(kV4l2Log) << "libLumarrow: " << found.node << " (" << found.name
                          << ") left out: it offers " << (list.empty() ? "no format" : list.c_str())
                          << ", not MJPEG, YUYV or NV12";
}

// The node's capture formats, in the driver's order.
std::vector<std::uint32_t> CaptureFormats(V4l2Device& device) {
    std::vector<std::uint32_t> formats;
    for (std::uint32_t index = 0; index < 64; ++index) {
        v4l2_fmtdesc description{};
        description.index = index;
        description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (!device.Describe(description)) break;
        formats.push_back(description.pixelformat);
    }
    return formats;
}

// Opens the node and asks what it is. True for a video capture node with a
// format this library can show. `busy` tells a node that refused to open
// because another program has it (drivers that allow one open at a time).
bool IsCaptureNode(DeviceCalls& calls, FoundCamera& found, bool udevDone = false,
                   int* openError = nullptr, bool adviseEveryTime = true) {
    V4l2Device device(calls);
    if (openError) *openError = 0;
    try {
        device.Open(found.node);
        const v4l2_capability caps = device.QueryCapabilities();
        if ((caps.device_caps & V4L2_CAP_VIDEO_CAPTURE) == 0) return false;
        if ((caps.device_caps & V4L2_CAP_STREAMING) == 0) return false;
        const std::string card(reinterpret_cast<const char*>(caps.card),
                               strnlen(reinterpret_cast<const char*>(caps.card), sizeof caps.card));
        if (!card.empty()) found.name = card;
        const std::vector<std::uint32_t> formats = CaptureFormats(device);
        if (std::none_of(formats.begin(), formats.end(), Supported)) {
            ReportUnusable(found, formats);
            return false;
        }
        return true;
    } catch (const DeviceError& e) {
        if (openError) *openError = e.error();
        if (e.error() == EACCES || e.error() == EPERM)
            ReportNoPermission(calls, found.node, udevDone, adviseEveryTime);
        else if (!e.Gone() && e.error() != EBUSY)
            common::Log(kV4l2Log) << "libLumarrow: " << e.what();
        return false;
    }
}

}  // namespace

std::vector<FoundCamera> DiscoverCameras(const SystemRoots& roots, DeviceCalls& calls,
                                         const std::function<bool(const std::string&)>& known,
                                         bool udevDone) {
    std::vector<FoundCamera> cameras;
    const std::string classFolder = roots.sysfs + "/class/video4linux";
    for (const std::string& name : NodeNames(classFolder)) {
        FoundCamera found = ReadSysfs(classFolder, name, roots);
        if (known && known(found.identity)) continue;
        if (IsCaptureNode(calls, found, udevDone)) cameras.push_back(std::move(found));
    }
    return cameras;
}

bool FindCameraByIdentity(const SystemRoots& roots, DeviceCalls& calls, const std::string& identity,
                          FoundCamera& out, int* openError) {
    if (openError) *openError = 0;
    const std::string classFolder = roots.sysfs + "/class/video4linux";
    for (const std::string& name : NodeNames(classFolder)) {
        FoundCamera found = ReadSysfs(classFolder, name, roots);
        if (found.identity != identity) continue;
        // Held by another program: there all the same (the open says EBUSY).
        int error = 0;
        if (!IsCaptureNode(calls, found, false, &error, false) && error != EBUSY) {
            if (openError && error != 0) *openError = error;
            continue;
        }
        out = std::move(found);
        return true;
    }
    return false;
}

}  // namespace lumarrow
