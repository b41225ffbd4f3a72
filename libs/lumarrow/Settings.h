// A camera's image settings: plain data, copied whole by whoever applies them.
#pragma once

namespace lumarrow {

enum class ColorMode { kColor = 0, kGrey = 1, kBlackWhite = 2 };

struct Settings {
    static constexpr int kDefaultQuality = 85;
    static constexpr int kMaxZoomStep = 8;  // each step is a quarter more: at most 3x

    int quality = kDefaultQuality;  // 1..100
    bool qualityChosen = false;     // the page set a quality: JPEG sources get re-encoded
    ColorMode color = ColorMode::kColor;
    int quarterTurns = 0;  // clockwise, 0..3
    int zoomStep = 0;      // 0..kMaxZoomStep
    bool autoRotate = false;
    bool cleanBorder = false;

    double ZoomFactor() const { return 1.0 + 0.25 * zoomStep; }

    // True when a picture must be decoded for these settings; otherwise a
    // source's JPEG goes out as it came.
    bool NeedPixels() const {
        return qualityChosen || color != ColorMode::kColor || quarterTurns != 0 || zoomStep != 0 ||
               autoRotate || cleanBorder;
    }
};

}  // namespace lumarrow
