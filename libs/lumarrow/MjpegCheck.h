// How strictly a camera's MJPEG frames are checked (devices.ini [cameras]
// mjpeg=): a setting of the configuration, read by the V4L2 source.
#pragma once

namespace lumarrow {

enum class MjpegCheck {
    kStrict,    // SOI at the start, EOI at the very end
    kPadded,    // SOI, a scan and its EOI; whatever follows the EOI is cut off
    kTolerant,  // as kPadded, and a frame cut short is closed with an EOI
};

}  // namespace lumarrow
