// The settings each camera was given through this program, so that a page
// that (re)connects, or whose camera another connection changed, learns what
// its captures will look like. Rotation and zoom are kept as the library
// applies them: quarter turns clockwise (0..3) and zoom steps from none.
// Values nobody set are the library's own (quality: not known, left out).
#pragma once

#include <map>
#include <optional>
#include <string>

namespace handlers {

struct CameraSettingsRecord {
    std::optional<int> quality;
    int color = 0;
    bool autoCrop = false;
    bool cleanBorder = false;
    int rotation = 0;
    int zoom = 0;
};

// \context GUI thread
class CameraSettingsBook {
  public:
    void SetQuality(int index, int quality);
    void SetColor(int index, int mode) { Entry(index).color = mode; }
    void SetAutoCrop(int index, bool on) { Entry(index).autoCrop = on; }
    void SetCleanBorder(int index, bool on) { Entry(index).cleanBorder = on; }
    // `clockwise`: a quarter turn right, else left.
    void Rotate(int index, bool clockwise);
    // `in`: one step in, else one out (never below none).
    void Zoom(int index, bool in);

    CameraSettingsRecord Of(int index) const;

  private:
    CameraSettingsRecord& Entry(int index) { return cameras_[index]; }
    std::map<int, CameraSettingsRecord> cameras_;
};

// "@Notice@settings:" and the record as JSON, e.g.
// {"index":0,"color":1,"autoCrop":false,"cleanBorder":false,"rotation":1,"zoom":0,"quality":80}
std::string SettingsNoticeText(int index, const CameraSettingsRecord& record);

}  // namespace handlers
