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

// The program's text is GB18030: CP936's bytes for every CP936 character and
// four bytes for the rest, so names outside CP936 survive the way there and
// back. Where Windows' CP936 reads the same bytes differently, this table
// pins what the program reads.
TEST(Cp936, TextIsGb18030AndPinsWhereWindowsCp936Differs) {
    struct {
        const char* what;
        std::string bytes;  // the program's text
        std::string utf8;
        bool roundTrip;  // UTF-8 -> bytes gives the same bytes back
    } cases[] = {
        {"CP936 characters keep CP936's bytes", "\xCD\xF5\xCC\xF5\xC2\xEB", "王条码", true},
        {"a name outside CP936 (U+4DAE)", "\xCD\xF5\xFE\x9F", "王䶮", true},
        {"a character beyond the BMP (U+20087)", "\xFE\x51", "\xF0\xA0\x82\x87", true},
        {"four bytes (U+0080)", std::string("\x81\x30\x81\x30", 4), "\xC2\x80", true},
        {"an emoji, four bytes", "\x94\x39\xFC\x36", "\xF0\x9F\x98\x80", true},
        // Windows: 0x80 alone is the euro sign; GB18030 has none there and
        // writes the euro sign as A2E3. Read as Windows reads it.
        {"0x80, the euro sign of CP936", "\x80", "€", false},
        {"the euro sign of GB18030", "\xA2\xE3", "€", true},
        // User-defined areas: the private-use characters Windows gives too.
        {"user-defined area AAA1", "\xAA\xA1", "\xEE\x80\x80", true},
        {"user-defined area A140", "\xA1\x40", "\xEE\x93\x86", true},
        // Windows gives private-use characters where GB18030 has the
        // vertical forms and other real characters.
        {"vertical form A6D9 (U+FE10)", "\xA6\xD9", "\xEF\xB8\x90", true},
        {"vertical form A6F3 (U+FE19)", "\xA6\xF3", "\xEF\xB8\x99", true},
        {"FE50 (U+2E81)", "\xFE\x50", "\xE2\xBA\x81", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common::Cp936ToUtf8(c.bytes), c.utf8) << c.what;
        if (c.roundTrip) {
            EXPECT_EQ(common::Utf8ToCp936(c.utf8), c.bytes) << c.what;
        }
    }
    EXPECT_EQ(common::Utf8ToCp936("€"), "\xA2\xE3");
    EXPECT_EQ(common::Utf8ToCp936("a\xFF"), "a?");  // not UTF-8
    // A trail byte of a four-byte character never starts a match.
    EXPECT_EQ(common::Cp936Find("\x81\x30\x81\x30"
                                "0",
                                "0"),
              4u);
}
