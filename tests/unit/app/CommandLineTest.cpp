// The administrator's options: parsing them, their texts and exit statuses.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "res/Version.h"

namespace {

app::CommandLine Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "torvane");
    return app::ParseCommandLine(static_cast<int>(args.size()), args.data());
}

}  // namespace

TEST(CommandLine, NoOptionRunsTheService) {
    EXPECT_EQ(Parse({}).action, app::CommandAction::Run);
    const char* only[] = {"torvane"};
    EXPECT_EQ(app::ParseCommandLine(1, only).action, app::CommandAction::Run);
}

TEST(CommandLine, EachOptionNamesItsCommand) {
    EXPECT_EQ(Parse({"--help"}).action, app::CommandAction::Help);
    EXPECT_EQ(Parse({"-h"}).action, app::CommandAction::Help);
    EXPECT_EQ(Parse({"--version"}).action, app::CommandAction::Version);
    EXPECT_EQ(Parse({"-V"}).action, app::CommandAction::Version);
    EXPECT_EQ(Parse({"--check"}).action, app::CommandAction::Check);
    EXPECT_EQ(Parse({"--browser-policy"}).action, app::CommandAction::BrowserPolicy);
    EXPECT_EQ(Parse({"--toggle"}).action, app::CommandAction::Toggle);
}

TEST(CommandLine, AnythingElseIsRefusedWithTheReason) {
    app::CommandLine unknown = Parse({"--chek"});
    EXPECT_EQ(unknown.action, app::CommandAction::Invalid);
    EXPECT_EQ(unknown.error, "unknown option: --chek");
    EXPECT_EQ(Parse({"check"}).action, app::CommandAction::Invalid);
    EXPECT_EQ(Parse({"--check="}).action, app::CommandAction::Invalid);
    app::CommandLine two = Parse({"--check", "--version"});
    EXPECT_EQ(two.action, app::CommandAction::Invalid);
    EXPECT_EQ(two.error, "one option at most");

    std::ostringstream out, err;
    EXPECT_EQ(app::RunAdminCommand(unknown, "/nonexistent", out, err), 64);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "torvane: unknown option: --chek\n" + app::UsageText());
}

TEST(CommandLine, VersionAndHelpPrintAndSucceed) {
    std::ostringstream out, err;
    EXPECT_EQ(app::RunAdminCommand(Parse({"--version"}), "/nonexistent", out, err), 0);
    EXPECT_EQ(out.str(), std::string("torvane ") + res::kProductVersion + "\n");
    out.str("");
    EXPECT_EQ(app::RunAdminCommand(Parse({"--help"}), "/nonexistent", out, err), 0);
    EXPECT_EQ(out.str(), app::UsageText());
    for (const char* option : {"--check", "--browser-policy", "--toggle", "--version", "--help"})
        EXPECT_NE(app::UsageText().find(option), std::string::npos) << option;
    EXPECT_EQ(err.str(), "");
}
