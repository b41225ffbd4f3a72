// The server's settings: which pages may connect, conf.ini.
#include <gtest/gtest.h>

#include "app/Config.h"
#include "server/OriginPolicy.h"

TEST(OriginPolicy, DefaultsAllowLoopbackPagesOnAnyPort) {
    OriginPolicy policy;
    for (const char* origin : {"http://localhost", "http://localhost:8080", "https://127.0.0.1:443",
                               "http://[::1]:3000", "HTTP://LOCALHOST", ""})
        EXPECT_TRUE(policy.Allows(origin)) << origin;
    for (const char* origin :
         {"null", "http://example.com", "http://localhost.example.com", "http://127.0.0.1.evil.net",
          "http://localhost:80x", "file://", "http://localhost:", "ws://localhost"})
        EXPECT_FALSE(policy.Allows(origin)) << origin;
}

TEST(OriginPolicy, SettingReplacesTheList) {
    OriginPolicy policy =
        OriginPolicy::FromSetting(" https://app.example.com , http://localhost:8080/");
    EXPECT_TRUE(policy.Allows("https://app.example.com"));
    EXPECT_TRUE(policy.Allows("https://app.example.com:8443"));
    EXPECT_TRUE(policy.Allows("http://localhost:8080"));
    EXPECT_FALSE(policy.Allows("http://localhost:8081"));
    EXPECT_FALSE(policy.Allows("http://localhost"));
    EXPECT_FALSE(policy.Allows("http://127.0.0.1"));

    EXPECT_TRUE(OriginPolicy::FromSetting("*").Allows("http://anything.example"));
    EXPECT_TRUE(OriginPolicy::FromSetting("null").Allows("null"));
    EXPECT_TRUE(OriginPolicy::FromSetting("  ").Allows("http://localhost:1"));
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
