// Finding V4L2 cameras: the video4linux class in sysfs names the nodes and,
// through the USB device above each, its vendor and product ids, its serial
// number and its bus position. Nodes that do not capture video (uvcvideo's
// metadata nodes) are left out.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "system/DeviceCalls.h"
#include "system/SystemRoots.h"

namespace lumarrow {

struct FoundCamera {
    std::string node;         // the device node, e.g. /dev/video0
    std::string name;         // the driver's card name, UTF-8
    std::string vid, pid;     // 4 hex digits, as sysfs writes them; empty when not USB
    std::string serial;       // may be empty
    std::string busPosition;  // the USB port path, e.g. 1-2.3
    // What recognises the camera when it comes back, on whatever node.
    std::string identity;
};

// Every capture node with a format the library can show (MJPEG, YUYV,
// NV12), in node order; others are reported once on standard error. Nodes
// whose sysfs identity `known` accepts are not opened and not listed. A node that may not be opened
// is reported on standard error with the fix, each time it stays so, once
// udev has settled the node: `udevDone` (udev announced the nodes), the
// node's group changed since it was first refused, or the node is older than
// a second. A node left to root by udev gets the advice to add a rule.
std::vector<FoundCamera> DiscoverCameras(const SystemRoots& roots, DeviceCalls& calls,
                                         const std::function<bool(const std::string&)>& known,
                                         bool udevDone = false);

// The camera with this identity, where it is now. False when it is absent,
// or present but not to be opened: `openError` then holds why (EACCES while
// udev has not given the node its group yet, say), else 0. Its permission
// advice comes at most once a minute per node (a camera away looks often).
bool FindCameraByIdentity(const SystemRoots& roots, DeviceCalls& calls, const std::string& identity,
                          FoundCamera& out, int* openError = nullptr);

}  // namespace lumarrow
