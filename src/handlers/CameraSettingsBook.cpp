#include "handlers/CameraSettingsBook.h"

#include <algorithm>

#include "server/CameraWatch.h"

namespace handlers {

void CameraSettingsBook::SetQuality(int index, int quality) {
    Entry(index).quality = std::clamp(quality, 1, 100);
}

void CameraSettingsBook::Rotate(int index, bool clockwise) {
    int& turns = Entry(index).rotation;
    turns = (turns + (clockwise ? 1 : 3)) % 4;
}

void CameraSettingsBook::Zoom(int index, bool in) {
    int& steps = Entry(index).zoom;
    steps = in ? steps + 1 : std::max(0, steps - 1);
}

CameraSettingsRecord CameraSettingsBook::Of(int index) const {
    auto found = cameras_.find(index);
    return found == cameras_.end() ? CameraSettingsRecord{} : found->second;
}

std::string SettingsNoticeText(int index, const CameraSettingsRecord& record) {
    auto flag = [](bool on) { return on ? "true" : "false"; };
    std::string text =
        std::string(server::kNoticeSettingsPrefix) + "{\"index\":" + std::to_string(index) +
        ",\"color\":" + std::to_string(record.color) + ",\"autoCrop\":" + flag(record.autoCrop) +
        ",\"cleanBorder\":" + flag(record.cleanBorder) +
        ",\"rotation\":" + std::to_string(record.rotation) +
        ",\"zoom\":" + std::to_string(record.zoom);
    if (record.quality) text += ",\"quality\":" + std::to_string(*record.quality);
    return text + "}";
}

}  // namespace handlers
