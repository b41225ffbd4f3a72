// CP936 text: finding bytes only at character boundaries, conversion to and
// from UTF-8, removing characters.
#include <gtest/gtest.h>

#include <string>

#include "torvane/common/Cp936.h"

TEST(Cp936Find, NeverMatchesOnATrailByte) {
    // 0xB5 0x5C is one character whose trail byte is a backslash.
    const std::string text =
        "a\xB5\x5C"
        "b\\c";
    EXPECT_EQ(common::Cp936Find(text, "\\"), 4u);
    EXPECT_EQ(common::Cp936Find(text, "\\b"), std::string::npos);
    EXPECT_EQ(common::Cp936FindLast(text, '\\'), 4u);
    EXPECT_EQ(common::Cp936FindLast("\xB5\x5C", '\\'), std::string::npos);
}

TEST(Cp936Find, FindsFromAPositionAndAtTheEnd) {
    EXPECT_EQ(common::Cp936Find("a,b,c", ",", 2), 3u);
    EXPECT_EQ(common::Cp936Find("abc", "c"), 2u);
    EXPECT_EQ(common::Cp936Find("abc", "cd"), std::string::npos);
    // A lead byte at the very end has no trail byte and is a character alone.
    EXPECT_EQ(common::Cp936Find("ab\xB5", "\xB5"), 2u);
}

TEST(Cp936ToUtf8, ConvertsChineseAndKeepsAscii) {
    EXPECT_EQ(common::Cp936ToUtf8("\xCC\xF5\xC2\xEB"), "\xE6\x9D\xA1\xE7\xA0\x81");
    EXPECT_EQ(common::Cp936ToUtf8("plain {ASCII} text\t\n"), "plain {ASCII} text\t\n");
    EXPECT_EQ(common::Cp936ToUtf8(""), "");
}

TEST(Cp936ToUtf8, BadBytesBecomeReplacementCharacters) {
    // 0xFF is never CP936; a lead byte at the end lacks its trail byte.
    EXPECT_EQ(common::Cp936ToUtf8("a\xFF"
                                  "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(common::Cp936ToUtf8("a\xCC"), "a\xEF\xBF\xBD");
}

TEST(Cp936, RoundTripsFromUtf8AndRemovesOnlyWholeCharacters) {
    EXPECT_EQ(common::Utf8ToCp936("条码结果:"), "\xCC\xF5\xC2\xEB\xBD\xE1\xB9\xFB:");
    EXPECT_EQ(common::Cp936RemoveChars("\"a\xB5\x5C\\b'\"", "\"\\'"),
              "a\xB5\x5C"
              "b");
}
