// Where a camera's pictures come from. The virtual scenes, the folder of
// files and real V4L2 cameras are backends alike: the camera only sees this
// interface.
//
// \context A source is used by one thread at a time; the camera serialises
// the stream thread and the GUI thread's stills with its source lock. Only
// Interrupt may be called from any thread without that lock.
#pragma once

#include <memory>
#include <string>

#include "Config.h"
#include "Frame.h"

namespace lumarrow {

class FrameSource {
  public:
    virtual ~FrameSource() = default;
    // Moves on to the next picture and puts it into `frame`. False when there
    // is nothing new to show this time (a device that had no good frame).
    virtual bool Next(Frame& frame) = 0;
    // Puts the picture shown now into `frame`, without moving on.
    virtual void Current(Frame& frame) = 0;
    // A still for capture: the current picture, or a device's full-size one.
    virtual void Still(Frame& frame) { Current(frame); }

    // True when Next waits for the device's own pace instead of being paced
    // by the stream.
    virtual bool PacedByDevice() const { return false; }
    // The live video starts and ends: a device opens and closes.
    virtual void Start() {}
    virtual void Stop() {}
    // Makes a Next that waits return soon. \context any thread.
    virtual void Interrupt() {}
    // Zooms in the device to `step` of `maxStep`. False when the device
    // cannot, and the picture is zoomed in software instead.
    virtual bool Zoom(int step, int maxStep) {
        (void)step;
        (void)maxStep;
        return false;
    }
    // Why the last still had to be smaller than the full size (the bus could
    // not carry it, the camera refused it); empty when it was not.
    virtual std::string StillFallback() const { return {}; }
    // Whether a still would have its full size now: empty when it would (or
    // the source has no sizes), else why not. Opens a closed device for it.
    virtual std::string ProbeStill() { return {}; }
};

// The source kinds a camera's source= may name, as a text for messages.
extern const char* const kSourceKinds;

// The source that `camera.source` names: a kind of kSourceKinds, else a
// folder. Throws when it cannot be set up, and for a value that is neither
// (see SourceFolder).
std::unique_ptr<FrameSource> MakeSource(const CameraConfig& camera, const DevicesConfig& devices);

// The folder that a source= value other than a kind names: an absolute path,
// or one relative to devices.ini's folder. A bare word (no slash) must name
// an existing folder there; else it is taken for a misspelt kind and refused
// with the list of kinds.
std::string SourceFolder(const std::string& source, const std::string& devicesDirectory);

}  // namespace lumarrow
