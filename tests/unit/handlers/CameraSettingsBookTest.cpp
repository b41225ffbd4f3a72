#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "handlers/CameraSettingsBook.h"

namespace {

struct Case {
    const char* what;
    std::function<void(handlers::CameraSettingsBook&)> changes;
    std::string notice;  // of camera 0
};

TEST(CameraSettingsBookTest, KeepsWhatEachCameraWasSetToAndSpellsItForThePage) {
    const std::string none =
        R"(@Notice@settings:{"index":0,"color":0,"autoCrop":false,"cleanBorder":false,"rotation":0,"zoom":0})";
    const std::vector<Case> cases = {
        {"nothing set", [](handlers::CameraSettingsBook&) {}, none},
        {"grey, crop, border, quality",
         [](handlers::CameraSettingsBook& b) {
             b.SetColor(0, 1);
             b.SetAutoCrop(0, true);
             b.SetCleanBorder(0, true);
             b.SetQuality(0, 80);
         },
         R"(@Notice@settings:{"index":0,"color":1,"autoCrop":true,"cleanBorder":true,"rotation":0,"zoom":0,"quality":80})"},
        {"quality clamped as the library does",
         [](handlers::CameraSettingsBook& b) { b.SetQuality(0, 250); },
         R"(@Notice@settings:{"index":0,"color":0,"autoCrop":false,"cleanBorder":false,"rotation":0,"zoom":0,"quality":100})"},
        {"left turn from upright is three clockwise",
         [](handlers::CameraSettingsBook& b) { b.Rotate(0, false); },
         R"(@Notice@settings:{"index":0,"color":0,"autoCrop":false,"cleanBorder":false,"rotation":3,"zoom":0})"},
        {"four right turns are none",
         [](handlers::CameraSettingsBook& b) {
             for (int i = 0; i < 4; ++i) b.Rotate(0, true);
         },
         none},
        {"zoom out below none stays none, then two in",
         [](handlers::CameraSettingsBook& b) {
             b.Zoom(0, false);
             b.Zoom(0, true);
             b.Zoom(0, true);
         },
         R"(@Notice@settings:{"index":0,"color":0,"autoCrop":false,"cleanBorder":false,"rotation":0,"zoom":2})"},
        {"another camera's changes stay its own",
         [](handlers::CameraSettingsBook& b) {
             b.SetColor(1, 2);
             b.Rotate(1, true);
         },
         none},
    };
    for (const Case& c : cases) {
        handlers::CameraSettingsBook book;
        c.changes(book);
        EXPECT_EQ(handlers::SettingsNoticeText(0, book.Of(0)), c.notice) << c.what;
    }
}

}  // namespace
