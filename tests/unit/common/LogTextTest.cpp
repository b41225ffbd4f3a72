// Text from outside in a log line: one line, no terminal escapes.
#include <gtest/gtest.h>

#include <string>

#include "torvane/common/LogText.h"

TEST(LogText, ControlsAndBrokenBytesAreEscapedTextIsKept) {
    struct Case {
        std::string text;
        std::string logged;
    } cases[] = {
        {"/home/clerk/scans/page-1.jpg", "/home/clerk/scans/page-1.jpg"},
        {"a.jpg\nrefused a connection: forged", "a.jpg\\x0arefused a connection: forged"},
        {"\r\t", "\\x0d\\x09"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {std::string("zero\0byte", 9), "zero\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"\xc2\x9b"
         "2J",
         "\\xc2\\x9b2J"},  // C1 CSI as UTF-8
        {"\x9b"
         "2J",
         "\\x9b2J"},                                   // C1 CSI as a lone byte
        {"\xd5\xc5\xd1\xf9", "\\xd5\\xc5\\xd1\\xf9"},  // CP936, not UTF-8
        {"张样本 © é", "张样本 © é"},
        {"王䶮 😀", "王䶮 😀"},
        {"\xe5\xbc", "\\xe5\\xbc"},           // a character cut short
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
        {"\xc0\xaf", "\\xc0\\xaf"},           // an overlong '/'
        {"back\\slash \"quoted\"", "back\\slash \"quoted\""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(common::LogSafe(c.text), c.logged) << c.logged;
}
