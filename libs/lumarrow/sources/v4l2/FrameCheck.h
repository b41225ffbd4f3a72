// Whether a frame from a camera can be a picture at all. Many UVC cameras
// send black (MJPEG) or all-zero (green, YUYV) frames right after STREAMON or
// a mode switch, and cut or damaged JPEG passes the cheap marker checks; such
// frames must never become a still, nor flash in the preview.
//
// The whole-frame look decodes a JPEG at an eighth of its size (every byte of
// its entropy-coded data is read) or samples the luma and chroma of YUV, so it
// runs on the first frames after a start and on stills only; later preview
// frames get the cheap checks of Mjpeg.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumarrow {

enum class FrameVerdict {
    kPicture,    // can be shown
    kBlank,      // nearly uniform: a picture only once the camera has warmed up
    kFlat,       // one exact value (black JPEG, all-zero YUYV): never a picture
    kBroken,     // a JPEG that does not decode whole
    kWrongSize,  // decodes to another size than the mode's
};

struct FrameLook {
    FrameVerdict verdict = FrameVerdict::kBroken;
    double mean = -1;  // mean brightness 0..255, negative when unknown
};

// What the frame is. `width` and `height` are the mode's; `bytesPerLine`
// the driver's line length for YUV (0: packed).
FrameLook LookAtFrame(const unsigned char* data, std::size_t size, std::uint32_t fourcc,
                      std::uint32_t width, std::uint32_t height, std::uint32_t bytesPerLine);

// Whether a frame with this verdict can be a picture: a nearly uniform one
// counts only once the first frames after a start have passed (a blank white
// form or a dark desk is a real picture).
bool CanBePicture(FrameVerdict verdict, bool warmingUp);

const char* FrameVerdictText(FrameVerdict verdict);

}  // namespace lumarrow
