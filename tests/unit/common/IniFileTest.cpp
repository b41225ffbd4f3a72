// The INI reader: defaults, names in any case, trimmed and unquoted values,
// the buffer size of the Windows call it stands in for, inline comments.
#include <gtest/gtest.h>

#include <string>

#include "support/TempDir.h"
#include "torvane/common/IniFile.h"

using torvane_test::TempDir;

TEST(IniFile, MissingFileSectionOrKeyGivesTheDefault) {
    TempDir dir;
    std::string conf = dir.Write("conf.ini", "[info]\nport=4000\n[other]\nhost=x\n");
    EXPECT_EQ(
        common::GetPrivateProfileString("info", "port", "39830", 20, dir.path() + "/none.ini"),
        "39830");
    EXPECT_EQ(common::GetPrivateProfileString("nothing", "port", "39830", 20, conf), "39830");
    EXPECT_EQ(common::GetPrivateProfileString("info", "host", "dflt", 20, conf), "dflt");
    EXPECT_EQ(common::GetPrivateProfileString("info", "port", "39830", 20, conf), "4000");
}

TEST(IniFile, NamesIgnoreCaseAndValuesAreTrimmedAndUnquoted) {
    TempDir dir;
    std::string conf = dir.Write("conf.ini",
                                 "\xEF\xBB\xBF; comment\n [ INFO ] \r\n  Port =  \"4001\"  \r\n"
                                 "name='quoted'\nempty=\n[info]\nport=9999\n");
    EXPECT_EQ(common::GetPrivateProfileString("info", "PORT", "", 20, conf), "4001");
    EXPECT_EQ(common::GetPrivateProfileString("Info", "name", "", 20, conf), "quoted");
    EXPECT_EQ(common::GetPrivateProfileString("info", "empty", "x", 20, conf), "");
}

TEST(IniFile, KeepsAtMostBufferSizeMinusOneCharacters) {
    TempDir dir;
    std::string conf = dir.Write("conf.ini", "[info]\nport=12345678901234567890123\n");
    EXPECT_EQ(common::GetPrivateProfileString("info", "port", "", 20, conf), "1234567890123456789");
    EXPECT_EQ(
        common::GetPrivateProfileString("info", "none", "abcdefghijklmnopqrstuvwxyz", 20, conf),
        "abcdefghijklmnopqrs");
}

TEST(IniFile, InlineCommentsOnlyWhenAsked) {
    const std::string text = "[cameras]\ncount=2      ; none\nname=a;b\n";
    common::IniFile::Options options;
    options.inlineComments = true;
    EXPECT_EQ(common::IniFile::Parse(text, options).Get("cameras", "count", ""), "2");
    EXPECT_EQ(common::IniFile::Parse(text, options).Get("cameras", "name", ""), "a;b");
    EXPECT_EQ(common::IniFile::Parse(text).Get("cameras", "count", ""), "2      ; none");
}
