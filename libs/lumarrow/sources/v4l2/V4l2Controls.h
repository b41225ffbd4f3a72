// The V4L2 controls a camera gets at each open: automatic exposure as its
// menu offers it, automatic white balance, power-line frequency, focus, and
// its zoom. Each is left alone, set to automatic or set to a value, as
// devices.ini says; a control that fails is logged once and never stops the
// camera.
//
// \context The camera's source lock.
#pragma once

#include <set>
#include <string>

#include "Config.h"
#include "sources/v4l2/V4l2Device.h"

namespace lumarrow {

class CameraControls {
  public:
    // Sets exposure, white balance, power-line frequency and focus.
    void Apply(V4l2Device& device, const RealCameraSettings& settings);
    // Sets the camera's zoom to `step` of `maxStep` across the control's
    // range. False when the camera has no zoom control (zoom in software).
    bool Zoom(V4l2Device& device, int step, int maxStep);

  private:
    void SetOne(V4l2Device& device, std::uint32_t id, std::int32_t value, const char* what);
    bool SetMenu(V4l2Device& device, std::uint32_t id, std::int32_t value, const char* what);
    void LogOnce(const std::string& key, const std::string& text);

    std::set<std::string> logged_;
};

}  // namespace lumarrow
