// The administrator's options: parsing, their texts, and the browser
// policies made from the configured origins.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "app/BrowserPolicy.h"
#include "app/CommandLine.h"
#include "app/Config.h"
#include "app/ServiceCheck.h"
#include "platform/HotKey.h"
#include "res/Version.h"

namespace {

CommandLine Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "torvane");
    return ParseCommandLine(static_cast<int>(args.size()), args.data());
}

}  // namespace

TEST(CommandLine, NoOptionRunsTheService) {
    EXPECT_EQ(Parse({}).action, CommandAction::Run);
    const char* only[] = {"torvane"};
    EXPECT_EQ(ParseCommandLine(1, only).action, CommandAction::Run);
}

TEST(CommandLine, EachOptionNamesItsCommand) {
    EXPECT_EQ(Parse({"--help"}).action, CommandAction::Help);
    EXPECT_EQ(Parse({"-h"}).action, CommandAction::Help);
    EXPECT_EQ(Parse({"--version"}).action, CommandAction::Version);
    EXPECT_EQ(Parse({"-V"}).action, CommandAction::Version);
    EXPECT_EQ(Parse({"--check"}).action, CommandAction::Check);
    EXPECT_EQ(Parse({"--browser-policy"}).action, CommandAction::BrowserPolicy);
    EXPECT_EQ(Parse({"--toggle"}).action, CommandAction::Toggle);
}

TEST(CommandLine, AnythingElseIsRefusedWithTheReason) {
    CommandLine unknown = Parse({"--chek"});
    EXPECT_EQ(unknown.action, CommandAction::Invalid);
    EXPECT_EQ(unknown.error, "unknown option: --chek");
    EXPECT_EQ(Parse({"check"}).action, CommandAction::Invalid);
    EXPECT_EQ(Parse({"--check="}).action, CommandAction::Invalid);
    CommandLine two = Parse({"--check", "--version"});
    EXPECT_EQ(two.action, CommandAction::Invalid);
    EXPECT_EQ(two.error, "one option at most");

    std::ostringstream out, err;
    EXPECT_EQ(RunAdminCommand(unknown, "/nonexistent", out, err), 64);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "torvane: unknown option: --chek\n" + UsageText());
}

TEST(CommandLine, VersionAndHelpPrintAndSucceed) {
    std::ostringstream out, err;
    EXPECT_EQ(RunAdminCommand(Parse({"--version"}), "/nonexistent", out, err), 0);
    EXPECT_EQ(out.str(), std::string("torvane ") + res::kProductVersion + "\n");
    out.str("");
    EXPECT_EQ(RunAdminCommand(Parse({"--help"}), "/nonexistent", out, err), 0);
    EXPECT_EQ(out.str(), UsageText());
    for (const char* option : {"--check", "--browser-policy", "--toggle", "--version", "--help"})
        EXPECT_NE(UsageText().find(option), std::string::npos) << option;
    EXPECT_EQ(err.str(), "");
}

TEST(BrowserPolicy, TheServicesOwnPagesNeedNoPolicy) {
    OriginPolicy defaults(39830);
    EXPECT_TRUE(ChromiumUrlPatterns(defaults).empty());
    EXPECT_TRUE(FirefoxSkipDomains(defaults).empty());
}

TEST(BrowserPolicy, ConfiguredOriginsKeepTheirPortsAndDropNonOrigins) {
    OriginPolicy origins = OriginPolicy::FromSetting(
        "https://app.example.com, http://intranet.local:8080/, null, https://app.example.com", 1);
    EXPECT_EQ(
        ChromiumUrlPatterns(origins),
        (std::vector<std::string>{"https://app.example.com:443", "http://intranet.local:8080"}));
    EXPECT_EQ(FirefoxSkipDomains(origins),
              (std::vector<std::string>{"app.example.com", "intranet.local"}));

    OriginPolicy every = OriginPolicy::FromSetting("*", 1);
    EXPECT_EQ(ChromiumUrlPatterns(every), std::vector<std::string>{"*"});
    EXPECT_TRUE(FirefoxSkipDomains(every).empty());
}

TEST(BrowserPolicy, PrintsEachBrowsersFileAndWhereItGoes) {
    ServerOptions options;
    options.port = 41234;
    options.origins = OriginPolicy::FromSetting("https://a.example, http://b.example:81", 41234);
    std::ostringstream out;
    WriteBrowserPolicies(options, out);
    std::string text = out.str();
    for (const char* part : {"/etc/chromium/policies/managed/", "/etc/opt/chrome/policies/managed/",
                             "/etc/opt/edge/policies/managed/",
                             "/etc/firefox/policies/policies.json", "ws://127.0.0.1:41234/"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    EXPECT_NE(text.find("{\n  \"LocalNetworkAccessAllowedForUrls\": [\n"
                        "    \"https://a.example:443\",\n"
                        "    \"http://b.example:81\"\n"
                        "  ]\n}\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("{\n  \"policies\": {\n    \"LocalNetworkAccess\": {\n"
                        "      \"SkipDomains\": [\n"
                        "        \"a.example\",\n"
                        "        \"b.example\"\n"
                        "      ]\n    }\n  }\n}\n"),
              std::string::npos)
        << text;
}

TEST(BrowserPolicy, AQuoteNeverReachesTheJsonRaw) {
    ServerOptions options;
    options.origins = OriginPolicy::FromSetting("https://a\"b.example, x-app://a\"b", 1);
    std::ostringstream out;
    WriteBrowserPolicies(options, out);
    EXPECT_EQ(out.str().find("a\"b"), std::string::npos) << out.str();
}

TEST(ServiceCheck, APortInUseIsNotFreeAndSaysWhy) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);

    std::string why;
    EXPECT_FALSE(PortIsFree("127.0.0.1", port, &why));
    EXPECT_NE(why.find("cannot listen on 127.0.0.1 port " + std::to_string(port)),
              std::string::npos)
        << why;
    EXPECT_NE(why.find("already running"), std::string::npos) << why;
    // A host that does not parse stands for 127.0.0.1, as in the server.
    EXPECT_FALSE(PortIsFree("not-an-address", port, nullptr));
    close(fd);
    EXPECT_TRUE(PortIsFree("127.0.0.1", port, &why));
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
    ASSERT_TRUE(ParseHotKey("Ctrl+Shift+V", &key));
    EXPECT_EQ(Described(key), "Ctrl+Shift+v");
    ASSERT_TRUE(ParseHotKey(" control + alt + f12 ", &key));
    EXPECT_EQ(Described(key), "Ctrl+Alt+F12");
    ASSERT_TRUE(ParseHotKey("Super+7", &key));
    EXPECT_EQ(Described(key), "Super+7");
}

TEST(HotKey, RefusesWhatIsNotOneKeyWithModifiers) {
    platform::HotKey key;
    key.alt = true;
    key.keyName = "q";
    for (const char* text : {"", "V", "Ctrl+", "Ctrl+Shift", "Ctrl+Ctrl+V", "Ctrl+F13", "Ctrl+F0",
                             "Ctrl+Esc", "Hyper+V", "Ctrl+V+W"})
        EXPECT_FALSE(ParseHotKey(text, &key)) << text;
    EXPECT_EQ(Described(key), "Alt+q");
}

TEST(HotKey, SettingDefaultsToCtrlShiftVAndFallsBackToIt) {
    char pattern[] = "/tmp/torvane-hotkey-XXXXXX";
    std::string dir = mkdtemp(pattern);
    std::string conf = dir + "/conf.ini";
    EXPECT_EQ(Described(ReadHotKey(ConfFiles{conf, {}})), "Ctrl+Shift+v");
    struct Case {
        const char* setting;
        const char* key;
    } cases[] = {
        {"Win+Shift+F9", "Shift+Super+F9"}, {"Ctrl+Esc", "Ctrl+Shift+v"}, {"", "Ctrl+Shift+v"}};
    for (const Case& c : cases) {
        FILE* f = std::fopen(conf.c_str(), "w");
        std::fprintf(f, "[info]\nhotkey=%s\n", c.setting);
        std::fclose(f);
        EXPECT_EQ(Described(ReadHotKey(ConfFiles{conf, {}})), c.key) << c.setting;
    }
    std::remove(conf.c_str());
    rmdir(dir.c_str());
}
