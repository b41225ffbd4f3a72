// Reply texts of the command handlers, byte for byte.
#include <gtest/gtest.h>

#include "handlers/ReplyText.h"

namespace {

std::string Names(int index) {
    const char* names[] = {"A", "", "C"};
    return names[index];
}

handlers::IdCardText SampleCard() {
    handlers::IdCardText card;
    card.name = "\xD5\xC5\xC8\xFD";  // a CP936 name
    card.sex = "M";
    card.nation = "N";
    card.birthday = "19900101";
    card.address = "Addr";
    card.number = "110";
    card.department = "Dept";
    card.validDate = "2020-2030";
    card.photoBase64 = "UEhP";
    return card;
}

}  // namespace

TEST(CameraList, NamesNumbersAndSeparators) {
    EXPECT_EQ(handlers::BuildCameraList(3, false, Names), "A@|@USB Camera2@|@C@|@");
    EXPECT_EQ(handlers::BuildCameraList(2, true, Names), "USB Camera1@|@USB Camera2@|@");
    EXPECT_EQ(handlers::BuildCameraList(1, false, Names), "A@|@");
    std::string twelve = handlers::BuildCameraList(12, true, Names);
    EXPECT_EQ(twelve.substr(twelve.size() - 30), "USB Camera11@|@USB Camera12@|@");
}

TEST(CameraList, NumberedListNeverAsksForNames) {
    int asked = 0;
    handlers::BuildCameraList(2, true, [&](int) {
        ++asked;
        return std::string("x");
    });
    EXPECT_EQ(asked, 0);
}

TEST(JsonEscape, EscapesQuotesBackslashesAndControlsOnly) {
    EXPECT_EQ(handlers::JsonEscape("plain text 123"), "plain text 123");
    EXPECT_EQ(handlers::JsonEscape("a\"b\\c\nd\te\x01"), "a\\\"b\\\\c\\u000ad\\u0009e\\u0001");
    // The trail byte 0x5C of a double-byte character is not a backslash.
    EXPECT_EQ(handlers::JsonEscape("\xB5\x5C"), "\xB5\x5C");
}

// A lead byte pairs only with a byte that can follow it; a quote, backslash
// or control character after a stray lead byte is escaped all the same.
TEST(JsonEscape, StrayLeadBytesDoNotHideQuotes) {
    const struct {
        const char* text;
        const char* escaped;
    } cases[] = {
        {"\x81\"", "\x81\\\""},      {"\xFE\"}", "\xFE\\\"}"},  {"\xB5\x7F", "\xB5\x7F"},
        {"\xB5\x3F\"", "\xB5?\\\""}, {"\xB5\n", "\xB5\\u000a"}, {"\xB5\x40\"", "\xB5\x40\\\""},
        {"\xB5\xFE", "\xB5\xFE"},
    };
    for (const auto& c : cases) EXPECT_EQ(handlers::JsonEscape(c.text), c.escaped) << c.text;
}

TEST(TrimSpaces, RemovesBlanksAroundOnly) {
    EXPECT_EQ(handlers::TrimSpaces(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
    EXPECT_EQ(handlers::TrimSpaces("   "), "");
}

TEST(IdCardReply, SuccessFollowsTheTemplate) {
    EXPECT_EQ(handlers::BuildIdCardReply(true, SampleCard(), "SU1H"),
              "@I@{\"ret\":0, \"data\":{\"Name\":\"\xD5\xC5\xC8\xFD\", \"Sex\":\"M\", "
              "\"Nation\":\"N\", \"Birthday\":\"19900101\", \"Address\":\"Addr\", "
              "\"IDCardNo\":\"110\", \"GrantDept\":\"Dept\", \"ValidDate\":\"2020-2030\", "
              "\"Base64Photo\":\"UEhP\", \"Base64Image\":\"SU1H\"}, \"mes\":\"\"}");
}

TEST(IdCardReply, FailureHasEmptyValues) {
    EXPECT_EQ(handlers::BuildIdCardReply(false, handlers::IdCardText{}, ""),
              "@I@{\"ret\":1, \"data\":{\"Name\":\"\", \"Sex\":\"\", \"Nation\":\"\", "
              "\"Birthday\":\"\", \"Address\":\"\", \"IDCardNo\":\"\", \"GrantDept\":\"\", "
              "\"ValidDate\":\"\", \"Base64Photo\":\"\", \"Base64Image\":\"\"}, \"mes\":\"\"}");
}

TEST(IdCardReply, ValuesAreJsonEscaped) {
    handlers::IdCardText card = SampleCard();
    card.address = "Room \"5\"\\B";
    std::string reply = handlers::BuildIdCardReply(true, card, "");
    EXPECT_NE(reply.find("\"Address\":\"Room \\\"5\\\"\\\\B\""), std::string::npos) << reply;
}

TEST(CompareFaceReply, TabsBlanksAndEnding) {
    handlers::FaceComparison result;
    result.ret = 0;
    result.match = 812;
    result.photoFile = "/tmp/p.jpg";
    result.imageFile1 = "/tmp/kq123.jpg";
    result.imageFile2 = "/tmp/kq123_face.jpg";
    EXPECT_EQ(handlers::BuildCompareFaceReply(result, SampleCard(), "RlJU", "QkFD"),
              "@CompareFace@{\"ret\":0, \"data\":{\"Match\":812, \"PhotoFile\":\"/tmp/p.jpg\", "
              "\"ImageFile1\":\"/tmp/kq123.jpg\", \t\"ImageFile2\":\"/tmp/kq123_face.jpg\", "
              "\"name\":\"\xD5\xC5\xC8\xFD\", \"sex\":\"M\", \"Nation\":\"N\", "
              "\"Birthday\":\"19900101\", \"Address\":\"Addr\", \t \"IDCardNo\":\"110\", "
              "\"GrantDept\":\"Dept\", \"ValidDate\":\"2020-2030\", \"Base64Photo\":\"UEhP\"\t , "
              "\"Base64Front\":\"RlJU\", \"Base64Back\":\"QkFD\"}}");
}

TEST(CompareFaceReply, LongFieldsAreNeverCut) {
    handlers::IdCardText card = SampleCard();
    card.address = std::string(5000, 'x');
    handlers::FaceComparison result;
    std::string reply = handlers::BuildCompareFaceReply(result, card, "", "");
    EXPECT_NE(reply.find(card.address), std::string::npos);
    EXPECT_EQ(reply.substr(reply.size() - 2), "}}");
}

TEST(FaceImageName, InsertsBeforeTheExtension) {
    EXPECT_EQ(handlers::FaceImageName("/tmp/torvane-0/kq123.jpg"), "/tmp/torvane-0/kq123_face.jpg");
}

TEST(SplitString, DropsEmptyPiecesAndNeedsASeparator) {
    struct {
        const char* source;
        std::vector<std::string> pieces;
    } cases[] = {{"P1@P2@", {"P1", "P2"}},
                 {"P1@@P2", {"P1", "P2"}},
                 {"P1@P2", {"P1", "P2"}},
                 {"@P1", {"P1"}},
                 {"P1", {}},
                 {"", {}},
                 {"@", {}}};
    for (const auto& c : cases) {
        std::vector<std::string> list;
        handlers::SplitString(c.source, "@", list);
        EXPECT_EQ(list, c.pieces) << c.source;
    }
    std::vector<std::string> list;
    handlers::SplitString("a<>b<>", "<>", list);
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
}

TEST(CollapseBackslashPairs, PairsDoNotOverlap) {
    EXPECT_EQ(handlers::CollapseBackslashPairs(R"(C:\\dir\\a.jpg)"), R"(C:\dir\a.jpg)");
    EXPECT_EQ(handlers::CollapseBackslashPairs(R"(a\\\b)"), R"(a\\b)");
    EXPECT_EQ(handlers::CollapseBackslashPairs(R"(a\b)"), R"(a\b)");
    // 0xB5 0x5C is one character: its trail byte pairs with nothing.
    EXPECT_EQ(handlers::CollapseBackslashPairs("\xB5\x5C\\x"), "\xB5\x5C\\x");
}
