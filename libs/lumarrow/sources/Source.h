// Where a camera's pictures come from. The virtual scenes and the folder of
// files are backends like any device: the camera only sees this interface.
//
// \context A source is used by one thread at a time; the camera serialises
// the stream thread and the GUI thread's stills with its source lock.
#pragma once

#include <memory>

#include "Config.h"
#include "Frame.h"

namespace lumarrow {

class FrameSource {
  public:
    virtual ~FrameSource() = default;
    // Moves on to the next picture and puts it into `frame`.
    virtual void Next(Frame& frame) = 0;
    // Puts the picture shown now into `frame`, without moving on.
    virtual void Current(Frame& frame) = 0;
};

// The source that `camera.source` names. Throws when it cannot be set up.
std::unique_ptr<FrameSource> MakeSource(const CameraConfig& camera, const DevicesConfig& devices);

}  // namespace lumarrow
