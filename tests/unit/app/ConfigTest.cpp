// The server's settings: which pages may connect, conf.ini.
#include <gtest/gtest.h>

#include "app/Config.h"
#include "server/OriginPolicy.h"

TEST(OriginPolicy, DefaultsAllowOnlyTheServicesOwnPages) {
    OriginPolicy policy(39830);
    for (const char* origin : {"http://localhost:39830", "https://127.0.0.1:39830",
                               "http://[::1]:39830", "HTTP://LOCALHOST:39830", ""})
        EXPECT_TRUE(policy.Allows(origin)) << origin;
    // Any local user may listen on another loopback port.
    for (const char* origin :
         {"http://localhost", "http://localhost:8080", "https://127.0.0.1:443", "http://[::1]:3000",
          "null", "http://example.com:39830", "http://localhost.example.com:39830",
          "http://127.0.0.1.evil.net:39830", "http://localhost:39830x", "file://",
          "http://localhost:", "ws://localhost:39830", "http://localhost:39830/page",
          "http://user@localhost:39830"})
        EXPECT_FALSE(policy.Allows(origin)) << origin;
}

TEST(OriginPolicy, SettingAddsOriginsWithTheirSchemesDefaultPort) {
    OriginPolicy policy = OriginPolicy::FromSetting(
        " https://app.example.com , http://localhost:8080/, HTTP://Intranet:80", 39830);
    struct Case {
        const char* origin;
        bool allowed;
    } cases[] = {
        {"https://app.example.com", true},
        {"https://app.example.com:443", true},
        {"https://app.example.com:8443", false},
        {"http://app.example.com", false},
        {"http://localhost:8080", true},
        {"http://localhost:8081", false},
        {"http://localhost", false},
        {"http://127.0.0.1:8080", false},
        {"http://intranet", true},
        {"http://localhost:39830", true},
        {"https://[::1]:39830", true},
    };
    for (const Case& c : cases) EXPECT_EQ(policy.Allows(c.origin), c.allowed) << c.origin;

    EXPECT_TRUE(OriginPolicy::FromSetting("*", 1).Allows("http://anything.example"));
    EXPECT_TRUE(OriginPolicy::FromSetting("null", 1).Allows("null"));
    EXPECT_FALSE(OriginPolicy::FromSetting("  ", 1).Allows("http://localhost:2"));
    EXPECT_TRUE(OriginPolicy::FromSetting("  ", 1).Allows("http://localhost:1"));
}

TEST(Config, PortKeepsNineteenCharactersAndDefaults) {
    char pattern[] = "/tmp/torvane-conf-XXXXXX";
    std::string dir = mkdtemp(pattern);
    std::string conf = dir + "/conf.ini";
    EXPECT_EQ(ReadPort(conf), 39830);
    FILE* f = std::fopen(conf.c_str(), "w");
    std::fputs(("[info]\nport=" + std::string(17, '0') + "451234\n").c_str(), f);
    std::fclose(f);
    EXPECT_EQ(ReadPort(conf), 45);
    f = std::fopen(conf.c_str(), "w");
    std::fputs("[INFO]\nPORT=abc\nhost=0.0.0.0\nlog_frames=1\n", f);
    std::fclose(f);
    EXPECT_EQ(ReadPort(conf), 0);
    ServerOptions options = ReadServerOptions(conf);
    EXPECT_EQ(options.host, "0.0.0.0");
    EXPECT_TRUE(options.logFrames);
    std::remove(conf.c_str());
    std::remove(dir.c_str());
}

namespace {

// A folder of its own with a program conf.ini and, optionally, a user's.
class ConfFolder {
  public:
    ConfFolder() {
        char pattern[] = "/tmp/torvane-conf-XXXXXX";
        dir_ = mkdtemp(pattern);
    }
    ~ConfFolder() {
        std::remove(Program().c_str());
        std::remove(User().c_str());
        std::remove(dir_.c_str());
    }
    std::string Program() const { return dir_ + "/conf.ini"; }
    std::string User() const { return dir_ + "/user.ini"; }
    static void Write(const std::string& path, const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }

  private:
    std::string dir_;
};

// Sets an environment variable for one scope, then puts the old value back.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        if (old) old_ = old, hadOld_ = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (hadOld_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::string old_;
    bool hadOld_ = false;
};

}  // namespace

TEST(Config, UserFileOverridesKeyByKey) {
    ConfFolder folder;
    ConfFolder::Write(folder.Program(),
                      "[info]\nport=39830\nhost=127.0.0.1\norigins=https://a.example\n"
                      "hostnames=pc1\n[files]\nfolders=/srv/scans\n[upload]\nhosts=up.example\n");
    ConfFolder::Write(folder.User(), "[INFO]\nPort=41000\n[upload]\nhosts=mine.example\n");
    ConfFiles files{folder.Program(), folder.User()};

    ServerOptions options = ReadServerOptions(files);
    EXPECT_EQ(options.port, 41000);
    EXPECT_EQ(options.host, "127.0.0.1");
    EXPECT_TRUE(options.origins.Allows("https://a.example"));
    EXPECT_FALSE(options.origins.Allows("http://localhost"));
    // The own pages follow the user's port.
    EXPECT_TRUE(options.origins.Allows("http://localhost:41000"));
    EXPECT_FALSE(options.origins.Allows("http://localhost:39830"));
    EXPECT_EQ(options.hostnames, std::vector<std::string>{"pc1"});
    EXPECT_EQ(options.uploadHosts, std::vector<std::string>{"mine.example"});
    EXPECT_EQ(ReadAllowedFolders(files), std::vector<std::string>{"/srv/scans"});
    EXPECT_EQ(ReadPort(files), 41000);
    EXPECT_EQ(ConfSourceOf(files, "info", "port"), folder.User());
    EXPECT_EQ(ConfSourceOf(files, "info", "host"), folder.Program());
    EXPECT_EQ(ConfSourceOf(files, "files", "folders"), folder.Program());
}

TEST(Config, AnEmptyUserValueStillOverrides) {
    ConfFolder folder;
    ConfFolder::Write(folder.Program(), "[info]\norigins=https://a.example\n[files]\nfolders=/x\n");
    ConfFolder::Write(folder.User(), "[info]\norigins=\n[files]\nfolders=\n");
    ConfFiles files{folder.Program(), folder.User()};
    // An empty origins= means the service's own pages alone, an empty
    // folders= any folder.
    EXPECT_TRUE(ReadServerOptions(files).origins.Allows("http://localhost:39830"));
    EXPECT_FALSE(ReadServerOptions(files).origins.Allows("http://localhost:8080"));
    EXPECT_FALSE(ReadServerOptions(files).origins.Allows("https://a.example"));
    EXPECT_TRUE(ReadAllowedFolders(files).empty());
}

TEST(Config, WithoutAUserFileTheProgramsFileAlone) {
    ConfFolder folder;
    ConfFolder::Write(folder.Program(), "[info]\nport=40001\nhost=0.0.0.0\n");
    for (const std::string& user : {std::string{}, folder.User()}) {
        ConfFiles files{folder.Program(), user};
        EXPECT_EQ(ReadPort(files), 40001);
        EXPECT_EQ(ReadServerOptions(files).host, "0.0.0.0");
        EXPECT_EQ(ConfSourceOf(files, "info", "port"), folder.Program());
    }
    // Both missing: the defaults.
    ConfFiles none{folder.Program() + ".missing", folder.User()};
    EXPECT_EQ(ReadPort(none), 39830);
    EXPECT_EQ(ReadServerOptions(none).host, "127.0.0.1");
}

TEST(Config, UserFileLivesInTheXdgConfigFolder) {
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "/srv/cfg");
        ScopedEnv home("HOME", "/home/clerk");
        EXPECT_EQ(UserConfPath(), "/srv/cfg/torvane/conf.ini");
        EXPECT_EQ(ConfFilesFor("/usr/lib/torvane").program, "/usr/lib/torvane/conf.ini");
        EXPECT_EQ(ConfFilesFor("/usr/lib/torvane").user, "/srv/cfg/torvane/conf.ini");
    }
    for (const char* ignored : {static_cast<const char*>(nullptr), "", "relative/cfg"}) {
        ScopedEnv xdg("XDG_CONFIG_HOME", ignored);
        ScopedEnv home("HOME", "/home/clerk");
        EXPECT_EQ(UserConfPath(), "/home/clerk/.config/torvane/conf.ini");
    }
}
