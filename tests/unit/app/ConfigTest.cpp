// conf.ini: the server's settings (the user's file over the program's, key
// by key), where the user's file lives, and the hot key.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/Config.h"
#include "platform/HotKey.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

using torvane_test::ScopedEnv;

TEST(Config, PortKeepsNineteenCharactersAndDefaults) {
    torvane_test::TempDir dir("torvane-conf");
    std::string conf = dir.Path("conf.ini");
    EXPECT_EQ(app::ReadPort(conf), 39830);
    FILE* f = std::fopen(conf.c_str(), "w");
    std::fputs(("[info]\nport=" + std::string(17, '0') + "451234\n").c_str(), f);
    std::fclose(f);
    EXPECT_EQ(app::ReadPort(conf), 45);
    f = std::fopen(conf.c_str(), "w");
    std::fputs("[INFO]\nPORT=abc\nhost=0.0.0.0\nlog_frames=1\n", f);
    std::fclose(f);
    EXPECT_EQ(app::ReadPort(conf), 0);
    server::ServerOptions options = app::ReadServerOptions(conf);
    EXPECT_EQ(options.host, "0.0.0.0");
    EXPECT_TRUE(options.logFrames);
}

namespace {

// A folder of its own with a program conf.ini and, optionally, a user's.
class ConfFolder {
  public:
    std::string Program() const { return dir_.Path("conf.ini"); }
    std::string User() const { return dir_.Path("user.ini"); }
    static void Write(const std::string& path, const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }

  private:
    torvane_test::TempDir dir_{"torvane-conf"};
};

}  // namespace

TEST(Config, UserFileOverridesKeyByKey) {
    ConfFolder folder;
    ConfFolder::Write(folder.Program(),
                      "[info]\nport=39830\nhost=127.0.0.1\norigins=https://a.example\n"
                      "hostnames=pc1\n[files]\nfolders=/srv/scans\n[upload]\nhosts=up.example\n");
    ConfFolder::Write(folder.User(), "[INFO]\nPort=41000\n[upload]\nhosts=mine.example\n");
    app::ConfFiles files{folder.Program(), folder.User()};

    server::ServerOptions options = app::ReadServerOptions(files);
    EXPECT_EQ(options.port, 41000);
    EXPECT_EQ(options.host, "127.0.0.1");
    EXPECT_TRUE(options.origins.Allows("https://a.example"));
    EXPECT_FALSE(options.origins.Allows("http://localhost"));
    // The own pages follow the user's port.
    EXPECT_TRUE(options.origins.Allows("http://localhost:41000"));
    EXPECT_FALSE(options.origins.Allows("http://localhost:39830"));
    EXPECT_EQ(options.hostnames, std::vector<std::string>{"pc1"});
    EXPECT_EQ(options.uploadHosts, std::vector<std::string>{"mine.example"});
    EXPECT_EQ(app::ReadAllowedFolders(files), std::vector<std::string>{"/srv/scans"});
    EXPECT_EQ(app::ReadPort(files), 41000);
    EXPECT_EQ(app::ConfSourceOf(files, "info", "port"), folder.User());
    EXPECT_EQ(app::ConfSourceOf(files, "info", "host"), folder.Program());
    EXPECT_EQ(app::ConfSourceOf(files, "files", "folders"), folder.Program());
}

TEST(Config, AnEmptyUserValueStillOverrides) {
    ConfFolder folder;
    ConfFolder::Write(folder.Program(), "[info]\norigins=https://a.example\n[files]\nfolders=/x\n");
    ConfFolder::Write(folder.User(), "[info]\norigins=\n[files]\nfolders=\n");
    app::ConfFiles files{folder.Program(), folder.User()};
    // An empty origins= means the service's own pages alone, an empty
    // folders= any folder.
    EXPECT_TRUE(app::ReadServerOptions(files).origins.Allows("http://localhost:39830"));
    EXPECT_FALSE(app::ReadServerOptions(files).origins.Allows("http://localhost:8080"));
    EXPECT_FALSE(app::ReadServerOptions(files).origins.Allows("https://a.example"));
    EXPECT_TRUE(app::ReadAllowedFolders(files).empty());
}

TEST(Config, WithoutAUserFileTheProgramsFileAlone) {
    ConfFolder folder;
    ConfFolder::Write(folder.Program(), "[info]\nport=40001\nhost=0.0.0.0\n");
    for (const std::string& user : {std::string{}, folder.User()}) {
        app::ConfFiles files{folder.Program(), user};
        EXPECT_EQ(app::ReadPort(files), 40001);
        EXPECT_EQ(app::ReadServerOptions(files).host, "0.0.0.0");
        EXPECT_EQ(app::ConfSourceOf(files, "info", "port"), folder.Program());
    }
    // Both missing: the defaults.
    app::ConfFiles none{folder.Program() + ".missing", folder.User()};
    EXPECT_EQ(app::ReadPort(none), 39830);
    EXPECT_EQ(app::ReadServerOptions(none).host, "127.0.0.1");
}

TEST(Config, UserFileLivesInTheXdgConfigFolder) {
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "/srv/cfg");
        ScopedEnv home("HOME", "/home/clerk");
        EXPECT_EQ(app::UserConfPath(), "/srv/cfg/torvane/conf.ini");
        EXPECT_EQ(app::ConfFilesFor("/usr/lib/torvane").program, "/usr/lib/torvane/conf.ini");
        EXPECT_EQ(app::ConfFilesFor("/usr/lib/torvane").user, "/srv/cfg/torvane/conf.ini");
    }
    for (const char* ignored : {static_cast<const char*>(nullptr), "", "relative/cfg"}) {
        ScopedEnv xdg("XDG_CONFIG_HOME", ignored);
        ScopedEnv home("HOME", "/home/clerk");
        EXPECT_EQ(app::UserConfPath(), "/home/clerk/.config/torvane/conf.ini");
    }
}

namespace {

// The modifiers held, as "Ctrl+Shift+Alt+Super" in that order, and the key's name.
std::string Described(const platform::HotKey& key) {
    std::string text;
    if (key.control) text += "Ctrl+";
    if (key.shift) text += "Shift+";
    if (key.alt) text += "Alt+";
    if (key.super) text += "Super+";
    return text + key.keyName;
}

}  // namespace

TEST(HotKey, ModifiersAndOneKeyInAnyCaseAndSpacing) {
    platform::HotKey key;
    ASSERT_TRUE(app::ParseHotKey("Ctrl+Shift+V", &key));
    EXPECT_EQ(Described(key), "Ctrl+Shift+v");
    ASSERT_TRUE(app::ParseHotKey(" control + alt + f12 ", &key));
    EXPECT_EQ(Described(key), "Ctrl+Alt+F12");
    ASSERT_TRUE(app::ParseHotKey("Super+7", &key));
    EXPECT_EQ(Described(key), "Super+7");
}

TEST(HotKey, RefusesWhatIsNotOneKeyWithModifiers) {
    platform::HotKey key;
    key.alt = true;
    key.keyName = "q";
    for (const char* text : {"", "V", "Ctrl+", "Ctrl+Shift", "Ctrl+Ctrl+V", "Ctrl+F13", "Ctrl+F0",
                             "Ctrl+Esc", "Hyper+V", "Ctrl+V+W"})
        EXPECT_FALSE(app::ParseHotKey(text, &key)) << text;
    EXPECT_EQ(Described(key), "Alt+q");
}

TEST(HotKey, SettingDefaultsToCtrlShiftVAndFallsBackToIt) {
    torvane_test::TempDir dir("torvane-hotkey");
    std::string conf = dir.Path("conf.ini");
    EXPECT_EQ(Described(app::ReadHotKey(app::ConfFiles{conf, {}})), "Ctrl+Shift+v");
    struct Case {
        const char* setting;
        const char* key;
    } cases[] = {
        {"Win+Shift+F9", "Shift+Super+F9"}, {"Ctrl+Esc", "Ctrl+Shift+v"}, {"", "Ctrl+Shift+v"}};
    for (const Case& c : cases) {
        FILE* f = std::fopen(conf.c_str(), "w");
        std::fprintf(f, "[info]\nhotkey=%s\n", c.setting);
        std::fclose(f);
        EXPECT_EQ(Described(app::ReadHotKey(app::ConfFiles{conf, {}})), c.key) << c.setting;
    }
}
