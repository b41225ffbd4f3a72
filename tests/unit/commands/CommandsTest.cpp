// The command registry (Commands.def): the names logs use, the reply tags,
// and the keyword order the dispatcher relies on.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string_view>

#include "commands/Commands.h"

using commands::Command;

namespace {

// Where a keyword stands in the dispatcher's test order; -1 when absent.
int PositionOf(std::string_view keyword) {
    int position = 0;
    for (const commands::Keyword& row : commands::kKeywords) {
        if (keyword == row.keyword) return position;
        ++position;
    }
    return -1;
}

}  // namespace

// The tags pages match replies by, written out here rather than read from the
// registry, so that an edited row is caught; an alias's row adds none.
TEST(Commands, NameAndReplyTag) {
    const struct {
        Command command;
        const char* name;
        const char* tag;
    } cases[] = {
        {Command::InitCamLib, "InitCamLib", ""},
        {Command::StopPreview, "StopPreview", ""},
        {Command::DoCapture, "DoCapture", ""},
        {Command::ReadIDCard, "ReadIDCard", "@I@"},
        {Command::Cap2HttpServer, "Cap2HttpServer", "@Cap2HttpServer@"},
        {Command::CompareFace, "CompareFace", "@CompareFace@"},
        {Command::ReadBarcode, "ReadBarcode", "@ReadBarcode@"},
        {Command::Image2Base64, "Image2Base64", "@Img2Base64@"},
        {Command::GetCamIndexByPID, "GetCamIndexByPID", "@GetCamIndexByPID@"},
        {Command::IREADSIEF05, "IREADSIEF05", "@IREADSIEF05@"},
        {Command::IREADSIEF06, "IREADSIEF06", "@IREADSIEF06@"},
        {Command::IVERIFYPIN, "IVERIFYPIN", "@IVERIFYPIN@"},
        {Command::ICHANGEPIN, "ICHANGEPIN", "@ICHANGEPIN@"},
        {Command::Cap2Base64, "Cap2Base64", "@Cap2Base64@"},
        {Command::CreatePDF, "CreatePDF", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(commands::Name(c.command), c.name);
        EXPECT_STREQ(commands::ReplyTag(c.command), c.tag) << c.name;
    }
}

// Each command's own row names it by its keyword: one keyword per command,
// and only the alias stands for another's.
TEST(Commands, EveryKeywordButTheAliasIsItsCommandsName) {
    int aliases = 0;
    for (const commands::Keyword& row : commands::kKeywords) {
        if (commands::Name(row.command) == row.keyword) continue;
        ++aliases;
        EXPECT_STREQ(row.keyword, "UnInitCamLib");
        EXPECT_EQ(row.command, Command::StopPreview);
        EXPECT_EQ(row.fields, commands::Fields::CurrentCamera);
    }
    EXPECT_EQ(aliases, 1);
    EXPECT_EQ(std::size(commands::kKeywords), 24u);
}

// A keyword that holds another must be tested before it.
TEST(Commands, KeywordsHoldingAnotherComeFirst) {
    for (const commands::Keyword& outer : commands::kKeywords) {
        for (const commands::Keyword& inner : commands::kKeywords) {
            if (outer.keyword == inner.keyword || !std::strstr(outer.keyword, inner.keyword))
                continue;
            EXPECT_LT(PositionOf(outer.keyword), PositionOf(inner.keyword))
                << outer.keyword << " holds " << inner.keyword;
        }
    }
}
