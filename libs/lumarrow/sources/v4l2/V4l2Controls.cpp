/*
 * Applies the configured exposure, white balance, power-line frequency and focus to an open
 * device, and maps a zoom step onto the device's zoom range. Every control is queried before it is
 * set: a missing, disabled or read-only control is skipped, and a menu value is written only when
 * the device lists that item. Any other failure is logged at most once per key for this object's
 * lifetime and then swallowed. ENODEV and ENXIO are rethrown, so an unplugged camera still reaches
 * the caller.
 */
#include "sources/v4l2/V4l2Controls.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "LogTopics.h"
#include "torvane/common/Printf.h"

namespace lumarrow {
namespace {

// A control that fails with EIO is the camera refusing it (a stalled control
// pipe), not the camera gone.
bool Unplugged(const DeviceError& e) { return e.error() == ENODEV || e.error() == ENXIO; }

}  // namespace

void CameraControls::LogOnce(const std::string& key, const std::string& text) {
    // insert's second member is false when the key is already in logged_, which suppresses the
    // repeat.
    if (!logged_.insert(key).second) return;
    common::Log(kV4l2Log) << "libLumarrow: " << text;
}

void CameraControls::SetOne(V4l2Device& device, std::uint32_t id, std::int32_t value,
                            const char* what) {
    ControlInfo info;
    try {
        if (!device.QueryControl(id, info)) {
            LogOnce(std::string("none ") + what,
                    device.path() + ": the camera has no control for " + what + ", left as it is");
            return;
        }
        // Read-only controls are skipped without a log line.
        if (info.readOnly) return;
        device.SetControl(id, value);
    } catch (const DeviceError& e) {
        if (Unplugged(e)) throw;
        LogOnce(std::string("failed ") + what,
                device.path() + ": cannot set " + what + " (" + e.what() + "), left as it is");
    }
}

// Returns false without logging when the control is missing, is not a menu, or lacks the item, so
// the caller can try another item. True means SetOne ran, though it may still have failed and
// logged.
bool CameraControls::SetMenu(V4l2Device& device, std::uint32_t id, std::int32_t value,
                             const char* what) {
    ControlInfo info;
    try {
        if (!device.QueryControl(id, info) || info.type != V4L2_CTRL_TYPE_MENU ||
            !device.HasMenuItem(id, value))
            return false;
    } catch (const DeviceError& e) {
        if (Unplugged(e)) throw;
        return false;
    }
    SetOne(device, id, value, what);
    return true;
}

void CameraControls::Apply(V4l2Device& device, const RealCameraSettings& settings) {
    using Kind = ControlSetting::Kind;
    // Exposure: UVC cameras mostly offer manual and aperture priority (the
    // exposure time automatic, the iris fixed), rarely "auto" itself.
    if (settings.exposure.kind == Kind::kAuto) {
        // Full auto is tried first, then aperture priority. The absence is logged only when the
        // menu offers neither.
        if (!SetMenu(device, V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_AUTO, "automatic exposure") &&
            !SetMenu(device, V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_APERTURE_PRIORITY,
                     "automatic exposure"))
            LogOnce("none exposure",
                    device.path() + ": the camera offers no automatic exposure, left as it is");
    } else if (settings.exposure.kind == Kind::kValue) {
        // Its result is ignored: the exposure time is written even when the menu has no manual
        // item.
        SetMenu(device, V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL, "manual exposure");
        SetOne(device, V4L2_CID_EXPOSURE_ABSOLUTE, settings.exposure.value, "the exposure time");
    }

    if (settings.whiteBalance.kind == Kind::kAuto) {
        SetOne(device, V4L2_CID_AUTO_WHITE_BALANCE, 1, "automatic white balance");
    } else if (settings.whiteBalance.kind == Kind::kValue) {
        SetOne(device, V4L2_CID_AUTO_WHITE_BALANCE, 0, "manual white balance");
        SetOne(device, V4L2_CID_WHITE_BALANCE_TEMPERATURE, settings.whiteBalance.value,
               "the white balance temperature");
    }

    if (settings.powerLine.kind != Kind::kLeave) {
        // kAuto uses the menu's auto item. A value of 50 or 60 picks that frequency, and any other
        // value disables the filter.
        std::int32_t item = V4L2_CID_POWER_LINE_FREQUENCY_AUTO;
        if (settings.powerLine.kind == Kind::kValue)
            item = settings.powerLine.value == 50   ? V4L2_CID_POWER_LINE_FREQUENCY_50HZ
                   : settings.powerLine.value == 60 ? V4L2_CID_POWER_LINE_FREQUENCY_60HZ
                                                    : V4L2_CID_POWER_LINE_FREQUENCY_DISABLED;
        if (!SetMenu(device, V4L2_CID_POWER_LINE_FREQUENCY, item, "the power-line frequency"))
            LogOnce("none power line", device.path() +
                                           ": the camera offers no such power-line frequency "
                                           "setting, left as it is");
    }

    if (settings.focus.kind == Kind::kAuto) {
        SetOne(device, V4L2_CID_FOCUS_AUTO, 1, "autofocus");
    } else if (settings.focus.kind == Kind::kValue) {
        SetOne(device, V4L2_CID_FOCUS_AUTO, 0, "manual focus");
        SetOne(device, V4L2_CID_FOCUS_ABSOLUTE, settings.focus.value, "the focus");
    }
}

bool CameraControls::Zoom(V4l2Device& device, int step, int maxStep) {
    ControlInfo info;
    try {
        if (!device.QueryControl(V4L2_CID_ZOOM_ABSOLUTE, info) || info.readOnly ||
            info.maximum <= info.minimum)
            return false;
        // The step is taken as a share of maxStep, clamped to 0..1; a non-positive maxStep means
        // the minimum zoom.
        const double share = maxStep > 0 ? std::clamp(double(step) / maxStep, 0.0, 1.0) : 0.0;
        // Rounds to nearest. For a range of 100..500, step 3 of 8 gives 100 + 0.375 * 400 + 0.5 =
        // 250.5, truncated to 250.
        const auto value =
            static_cast<std::int32_t>(info.minimum + share * (info.maximum - info.minimum) + 0.5);
        device.SetControl(V4L2_CID_ZOOM_ABSOLUTE, value);
        return true;
    } catch (const DeviceError& e) {
        if (Unplugged(e)) throw;
        // Any failure short of unplugging returns false, so the caller zooms in software; it is
        // logged once.
        LogOnce("failed zoom",
                device.path() + ": cannot set the zoom (" + e.what() + "), zooming in software");
        return false;
    }
}

}  // namespace lumarrow
