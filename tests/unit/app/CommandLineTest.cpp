// The administrator's options: parsing them, their texts and exit statuses.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/CommandLine.h"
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
