// The real identity-card reader: frames, the module conversation, the card's
// text block, the photo decoder helper, finding the reader's port and the
// card functions' reader on a fake reader. Time-outs run on a fake clock.
//
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "Config.h"
#include "fake/FakeCardReader.h"
#include "idcard/IdCardReader.h"
#include "idcard/decoder/PhotoDecoder.h"
#include "idcard/reader/CardText.h"
#include "idcard/reader/ReaderDevice.h"
#include "idcard/reader/SamFrames.h"
#include "idcard/reader/SamSession.h"
#include "idcard/reader/UsbLink.h"
#include "support/TempDir.h"
#include "torvane/common/Cp936.h"

namespace lumarrow {
namespace {

using testing::FakeCard;
using testing::FakeCardReader;
using testing::FakeClock;
using testing::FakeReaderState;
using testing::PhotoBytes;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// ---- Text blocks made from known fields ----

std::u16string Utf16(const std::string& utf8) {
    // Decodes UTF-8 into UTF-16 code units for sequences of one to three bytes. The lead byte's
    // low bits start the code point, and each continuation byte adds its low six bits below them.
    // For example "é", C3 A9, takes the two-byte path: 0x03, then 0x03 << 6 | 0x29 gives 0xE9.
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        unsigned code;
        int extra;
        // The lead byte alone picks the sequence length: below 0x80 one byte, below 0xE0 two,
        // anything higher three.
        if (c < 0x80)
            code = c, extra = 0;
        else if (c < 0xE0)
            code = c & 0x1F, extra = 1;
        else
            code = c & 0x0F, extra = 2;
        for (int k = 1; k <= extra; ++k) code = code << 6 | (utf8[i + k] & 0x3F);
        out += static_cast<char16_t>(code);
        i += 1 + extra;
    }
    return out;
}

// A block of blanks with `text` written at `offset`, padded with blanks.
struct TextBlock {
    // Holds the 256-byte text area in the card's own encoding, little-endian UTF-16. Put returns
    // the block so one line can fill several fields. A field's size counts bytes, so 30 bytes hold
    // 15 characters.
    Bytes bytes = Bytes(256, 0);
    TextBlock() {
        // Each blank is a UTF-16LE space: 0x20 at the even byte and the zero already at the odd
        // byte, 128 spaces in all.
        for (std::size_t i = 0; i < 256; i += 2) bytes[i] = 0x20;
    }
    TextBlock& Put(std::size_t offset, std::size_t size, const std::string& text) {
        std::u16string units = Utf16(text);
        // Text longer than its field fails the test, but the loop below still writes every unit.
        EXPECT_LE(units.size() * 2, size) << text;
        // Only the text's own units are written, and the rest of the field keeps its blanks. The
        // expected fields below come back without those blanks, so ParseCardText drops them.
        for (std::size_t i = 0; i < units.size(); ++i) {
            bytes[offset + 2 * i] = static_cast<std::uint8_t>(units[i] & 0xFF);
            bytes[offset + 2 * i + 1] = static_cast<std::uint8_t>(units[i] >> 8);
        }
        return *this;
    }
};

// Fills a resident card at fixed offsets: name 0, sex 30, nation 32, birth 36, address 52, number
// 122, department 158, and validity start 188 and end 204. validTo replaces the end, so passing
// "长期" gives a term ending in that word.
TextBlock ResidentCard(const std::string& validTo = "20350615") {
    TextBlock block;
    block.Put(0, 30, "王样本").Put(30, 2, "2").Put(32, 4, "01").Put(36, 16, "19850615");
    block.Put(52, 70, "演示市样本区测试路7号").Put(122, 36, "000000198506150000");
    block.Put(158, 30, "演示市公安局").Put(188, 16, "20150615").Put(204, 16, validTo);
    return block;
}

// ---- Frames ----

TEST(SamFrames, KnownRequestsByteForByte) {
    const struct {
        sam::Command command;
        Bytes frame;
    } cases[] = {
        {sam::kModuleStatus, {0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00, 0x03, 0x11, 0xFF, 0xED}},
        {sam::kFindCard, {0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00, 0x03, 0x20, 0x01, 0x22}},
        {sam::kReadTextAndPhoto, {0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00, 0x03, 0x30, 0x01, 0x32}},
    };
    // sam::Request builds the frame from the command alone, with no other input.
    for (const auto& c : cases) EXPECT_EQ(sam::Request(c.command), c.frame);
}

// A link that hands over scripted bytes in pieces; nothing more comes after.
class ScriptedLink : public ByteLink {
  public:
    // The clock is shared with the code under test, so an exhausted script moves time forward
    // instead of sleeping. failAtEnd turns that silence into a link failure instead.
    ScriptedLink(FakeClock& clock, std::vector<Bytes> pieces, bool failAtEnd = false)
        : clock_(clock), pieces_(std::move(pieces)), failAtEnd_(failAtEnd) {}
    bool Write(const std::uint8_t*, std::size_t) override { return true; }
    // Each call hands over exactly one scripted piece, whatever the capacity, so the reader's
    // reassembly across several calls is exercised.
    long Read(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) override {
        if (next_ == pieces_.size()) {
            if (failAtEnd_) return -1;
            // Advancing by the whole time-out makes each empty read count as a full wait against
            // the caller's deadline, so a time-out case ends without real waiting.
            clock_.Advance(timeoutMs);
            return 0;
        }
        const Bytes& piece = pieces_[next_++];
        // The script must never offer more bytes in one piece than the reader asked for.
        EXPECT_LE(piece.size(), capacity);
        std::copy(piece.begin(), piece.end(), buffer);
        return static_cast<long>(piece.size());
    }
    // No buffered bytes exist to drop, so Discard has nothing to do.
    void Discard() override {}

  private:
    FakeClock& clock_;
    std::vector<Bytes> pieces_;
    std::size_t next_ = 0;
    bool failAtEnd_;
};

// Every case reads through sam::ReadAnswer with a deadline 1000 ms ahead on a fresh fake clock. It
// checks the outcome and, when an answer comes, its status and data.
TEST(SamFrames, AnswersThroughNoisePiecesAndFaults) {
    const Bytes answer = sam::AnswerFrame(sam::kFound, {1, 2, 3, 4});
    Bytes garbled = answer;
    // Flipping the lowest bit of the final byte keeps the frame's shape but breaks its check,
    // which the "wrong checksum" case expects to end in kBadFrame.
    garbled.back() ^= 1;
    // head is the first six bytes and tail the rest. Sent alone, the head leaves a frame
    // unfinished, either followed by silence or by a failed link.
    const Bytes head(answer.begin(), answer.begin() + 6), tail(answer.begin() + 6, answer.end());
    // In its case this corrupted copy comes just before a good answer, so the reader must drop it
    // and find the valid frame that follows rather than wait for the oversized body.
    Bytes impossible = answer;
    impossible[5] = 0xFF;  // a length far over the limit
    const struct {
        const char* name;
        std::vector<Bytes> pieces;
        bool failAtEnd;
        sam::Receive expected;
    } cases[] = {
        {"whole", {answer}, false, sam::Receive::kAnswer},
        {"noise first, preamble split",
         {{0x00, 0xAA, 0x13, 0xAA, 0xAA},
          {0xAA, 0x96, 0x69},
          Bytes(answer.begin() + 5, answer.end())},
         false,
         sam::Receive::kAnswer},
        {"byte by byte",
         [&] {
             // One single-byte piece per byte of the answer, so every read returns one byte.
             std::vector<Bytes> v;
             for (auto b : answer) v.push_back({b});
             return v;
         }(),
         false, sam::Receive::kAnswer},
        {"head then tail", {head, tail}, false, sam::Receive::kAnswer},
        {"wrong checksum", {garbled}, false, sam::Receive::kBadFrame},
        {"impossible length, then the answer", {impossible, answer}, false, sam::Receive::kAnswer},
        {"half an answer, then silence", {head}, false, sam::Receive::kTimeout},
        {"unplugged mid-answer", {head}, true, sam::Receive::kLinkFailed},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        // Each case has its own clock and link, so one case's time-out cannot move another's
        // deadline.
        ScriptedLink link(clock, c.pieces, c.failAtEnd);
        sam::Answer got;
        const std::int64_t start = clock.now();
        // The deadline passed in is absolute, start plus 1000 ms, not a duration.
        EXPECT_EQ(sam::ReadAnswer(link, clock, start + 1000, got), c.expected) << c.name;
        if (c.expected == sam::Receive::kAnswer) {
            EXPECT_EQ(got.sw3, sam::kFound) << c.name;
            EXPECT_EQ(got.data, (Bytes{1, 2, 3, 4})) << c.name;
        }
        if (c.expected == sam::Receive::kTimeout) {
            // A time-out is reported only once the fake clock has reached the deadline, which the
            // link's empty reads push it to.
            EXPECT_GE(clock.now(), start + 1000) << c.name;
        }
    }
}

// ---- The text block ----

TEST(CardText, KindsAndFieldsFromKnownBlocks) {
    // The older foreign card layout: English name 0 (120 bytes), sex 120, number 122, nationality
    // 152, Chinese name 158, validity 188 and 204, birth 220, and entries at 236 and 240, with the
    // mark at 248. The value at 240 comes back in the department slot.
    TextBlock foreign;
    foreign.Put(0, 120, "SMITH JOHN").Put(120, 2, "1").Put(122, 30, "CAN310000000001");
    foreign.Put(152, 6, "CAN").Put(158, 30, "史密斯").Put(188, 16, "20170616");
    foreign.Put(204, 16, "20270615").Put(220, 16, "19800102").Put(236, 4, "01");
    foreign.Put(240, 8, "1100").Put(248, 2, "I");
    // The Chinese name is blanked back to spaces, so the English name moves into the name slot and
    // the address slot is left empty.
    TextBlock englishOnly = foreign;
    for (std::size_t i = 158; i < 188; i += 2) {
        englishOnly.bytes[i] = 0x20;
        englishOnly.bytes[i + 1] = 0;
    }
    // The permit uses the resident offsets plus a pass number at 220, an issue count at 238 and
    // the mark at 248. Offset 32 is left blank, which is why its nation comes back empty.
    TextBlock permit;
    permit.Put(0, 30, "陈样本").Put(30, 2, "1").Put(36, 16, "19900301");
    permit.Put(52, 70, "演示市样本路1号").Put(122, 36, "810000199003010000");
    permit.Put(158, 30, "演示市公安局").Put(188, 16, "20200101").Put(204, 16, "20250101");
    permit.Put(220, 18, "H01234567").Put(238, 4, "01").Put(248, 2, "J");
    // The 2023 card, at t_idforeigner2023's offsets: Chinese name 0, sex 30,
    // renewal count 32, birth 36, English name 52 (characters 1-35) and 220
    // (36-46), number 122, validity 188 and 204, nationality 242, mark 248.
    TextBlock foreign2023;
    foreign2023.Put(0, 30, "米勒").Put(30, 2, "2").Put(32, 4, "01").Put(36, 16, "19881224");
    // The first part fills its 70-byte field exactly with 35 characters, and the 11 at offset 220
    // continue it mid-word. "ELISABET" plus "H KATHARINA" must join as "ELISABETH KATHARINA", so
    // the parts are joined with no space added.
    foreign2023.Put(52, 70, "MUELLER-SCHMIDT ANNA MARIA ELISABET");
    foreign2023.Put(220, 22, "H KATHARINA");
    foreign2023.Put(122, 36, "932156198812240025").Put(188, 16, "20231201");
    foreign2023.Put(204, 16, "20331130").Put(242, 6, "DEU").Put(248, 2, "Y");
    // Blanks bytes 0 to 29, the Chinese name, to test the English name taking its slot.
    TextBlock foreign2023EnglishOnly = foreign2023;
    for (std::size_t i = 0; i < 30; i += 2) {
        foreign2023EnglishOnly.bytes[i] = 0x20;
        foreign2023EnglishOnly.bytes[i + 1] = 0;
    }
    // The eight slots are the order the card functions give them, and what fills each slot depends
    // on the kind. A 2023 card's address and department, for instance, come back empty even when
    // the Chinese name is present.
    const struct {
        const char* name;
        Bytes block;
        CardKind kind;
        std::vector<std::string>
            fields;  // name, sex, nation, birth, address, number, department, term
    } cases[] = {
        {"resident",
         ResidentCard().bytes,
         CardKind::kResident,
         {"王样本", "女", "汉", "1985-06-15", "演示市样本区测试路7号", "000000198506150000",
          "演示市公安局", "2015.06.15-2035.06.15"}},
        {"long-term",
         ResidentCard("长期").bytes,
         CardKind::kResident,
         {"王样本", "女", "汉", "1985-06-15", "演示市样本区测试路7号", "000000198506150000",
          "演示市公安局", "2015.06.15-长期"}},
        {"foreigner",
         foreign.bytes,
         CardKind::kForeignResident,
         {"史密斯", "男", "CAN", "1980-01-02", "SMITH JOHN", "CAN310000000001", "1100",
          "2017.06.16-2027.06.15"}},
        {"foreigner without a Chinese name",
         englishOnly.bytes,
         CardKind::kForeignResident,
         {"SMITH JOHN", "男", "CAN", "1980-01-02", "", "CAN310000000001", "1100",
          "2017.06.16-2027.06.15"}},
        {"foreigner 2023",
         foreign2023.bytes,
         CardKind::kForeignResident2023,
         {"米勒", "女", "DEU", "1988-12-24", "MUELLER-SCHMIDT ANNA MARIA ELISABETH KATHARINA",
          "932156198812240025", "", "2023.12.01-2033.11.30"}},
        {"foreigner 2023 without a Chinese name",
         foreign2023EnglishOnly.bytes,
         CardKind::kForeignResident2023,
         {"MUELLER-SCHMIDT ANNA MARIA ELISABETH KATHARINA", "女", "DEU", "1988-12-24", "",
          "932156198812240025", "", "2023.12.01-2033.11.30"}},
        {"Hong Kong, Macao, Taiwan",
         permit.bytes,
         CardKind::kHongKongMacaoTaiwan,
         {"陈样本", "男", "", "1990-03-01", "演示市样本路1号", "810000199003010000", "演示市公安局",
          "2020.01.01-2025.01.01"}},
    };
    for (const auto& c : cases) {
        // ParseCardText takes a pointer to the 256 bytes. Dates are reformatted: birth "19850615"
        // becomes "1985-06-15", and the validity pair becomes "2015.06.15-2035.06.15". Sex "2" and
        // nation "01" are turned into names.
        CardFields got = ParseCardText(c.block.data());
        EXPECT_EQ(got.kind, c.kind) << c.name;
        EXPECT_EQ(std::vector<std::string>({got.name, got.sex, got.nation, got.birth, got.address,
                                            got.number, got.department, got.term}),
                  c.fields)
            << c.name;
    }
    // What no card function gives, kept apart.
    const CardFields y = ParseCardText(foreign2023.bytes.data());
    // The renewal count from offset 32 and the joined English name are kept in their own fields,
    // outside the eight slots.
    EXPECT_EQ(y.renewals, "01");
    EXPECT_EQ(y.englishName, "MUELLER-SCHMIDT ANNA MARIA ELISABETH KATHARINA");
    // The permit's pass number and issue count likewise exist only in separate fields.
    const CardFields j = ParseCardText(permit.bytes.data());
    EXPECT_EQ(j.passNumber, "H01234567");
    EXPECT_EQ(j.issueCount, "01");
}

TEST(CardText, StandardCodes) {
    // NationName maps a two-digit code to a name. A code with no entry, like "57", comes back
    // unchanged, and an empty code stays empty.
    const std::pair<std::string, std::string> nations[] = {
        {"01", "汉"},   {"02", "蒙古"}, {"29", "柯尔克孜"},
        {"56", "基诺"}, {"97", "其他"}, {"98", "外国血统中国籍人士"},
        {"57", "57"},   {"", ""}};
    for (const auto& [code, name] : nations) EXPECT_EQ(NationName(code), name) << code;
    EXPECT_EQ(SexName("1"), "男");
    EXPECT_EQ(SexName("2"), "女");
    EXPECT_EQ(SexName("9"), "未说明");
}

// ---- The reader on a fake ----

struct FakeReaderFixture : ::testing::Test {
    // One fake clock serves the fake reader and every device a test builds, so delays and
    // time-outs cost no real time.
    FakeClock clock;
    // Shared with each FakeCardReader the opener makes. Tests that replace it in a loop rely on
    // the opener reading `state` when it runs, not when it was made.
    std::shared_ptr<FakeReaderState> state = std::make_shared<FakeReaderState>();
    // Counts every call of an opener made by Opener(), whether it succeeds or not.
    int opens = 0;

    FakeReaderFixture() {
        // The card's content is prepared but not yet placed; tests call PlaceCard when the reader
        // should hold it.
        state->text = ResidentCard().bytes;
        state->photo = PhotoBytes();
    }
    std::vector<int> bauds;  // the rate of every open
    // Returns the open function ReaderDevice uses. It checks the path and records the rate. While
    // the fake is unplugged it fails with ENOENT; otherwise it makes a fresh FakeCardReader at
    // that rate.
    ReaderDevice::Opener Opener(std::string expectedPath = "/dev/ttyFAKE") {
        return [this, expectedPath](const std::string& path, int baud) {
            EXPECT_EQ(path, expectedPath);
            ++opens;
            bauds.push_back(baud);
            SerialOpenResult result;
            if (!state->plugged) {
                result.error = ENOENT;
                result.why = "No such file or directory";
            } else {
                result.link = std::make_unique<FakeCardReader>(state, clock, baud);
            }
            return result;
        };
    }
    // Naming the fake port means no port search happens, and the opener's path check holds.
    ReaderSettings Settings() {
        ReaderSettings settings;
        settings.port = "/dev/ttyFAKE";
        return settings;
    }
    // Puts the prepared text and photo on the reader as the current card.
    void PlaceCard() { state->PlaceCard({state->text, state->photo}); }
};

TEST_F(FakeReaderFixture, ReadsACardWithTheKnownFrames) {
    ReaderDevice device(Settings(), clock, Opener());
    PlaceCard();
    RawCard card;
    // Asserted here, because the request log checked below only makes sense after a full read.
    ASSERT_EQ(device.Read(card), ReaderOutcome::kCard);
    EXPECT_EQ(card.text, state->text);
    EXPECT_EQ(card.photo, state->photo);
    EXPECT_EQ(device.Port(), "/dev/ttyFAKE");
    // Status when connecting, then status, find, select, read.
    ASSERT_EQ(state->requests.size(), 5u);
    EXPECT_EQ(state->requests[0], sam::Request(sam::kModuleStatus));
    // requests[1], the second status request, is not compared.
    EXPECT_EQ(state->requests[2], sam::Request(sam::kFindCard));
    EXPECT_EQ(state->requests[3], sam::Request(sam::kSelectCard));
    EXPECT_EQ(state->requests[4], sam::Request(sam::kReadTextAndPhoto));
}

// Another person's card, made from the resident card with another name and number.
FakeCard OtherCard() {
    // Only the name and number change, and the photo's first byte becomes 99. A device that
    // returned A's data where B's was due would therefore fail both the text and the photo checks.
    TextBlock block = ResidentCard();
    block.Put(0, 30, "李另人").Put(122, 36, "000000199912310000");
    Bytes photo = PhotoBytes();
    photo[0] = 99;
    return {block.bytes, photo};
}

// The rule over every other: the card on the reader, or none. Card A is read
// first; then the reader changes, and the next read must answer with the
// card on the reader now, never with A from memory.
TEST_F(FakeReaderFixture, TheCardOnTheReaderOrNone) {
    // a is exactly what each case places first, and b differs from it in both text and photo.
    const FakeCard a{ResidentCard().bytes, PhotoBytes()}, b = OtherCard();
    const struct {
        const char* name;
        std::function<void(FakeReaderState&, FakeClock&)> change;
        ReaderOutcome expected;
        const FakeCard* card;  // null: no card given
    } cases[] = {
        {"A lifted, B placed, B's select fails",
         [&](FakeReaderState& s, FakeClock&) {
             s.Lift();
             s.PlaceCard(b);
             // Both scripted select answers fail, so the one retry fails too and no card is given,
             // even though A was read moments before.
             s.scripted[testing::FakeStep::kSelect] = {sam::kSelectFailed, sam::kSelectFailed};
         },
         ReaderOutcome::kFailed, nullptr},
        {"A lifted, B placed, B's read fails twice",
         [&](FakeReaderState& s, FakeClock&) {
             s.Lift();
             s.PlaceCard(b);
             s.scripted[testing::FakeStep::kRead] = {sam::kReadFailed, sam::kReadFailed};
         },
         ReaderOutcome::kFailed, nullptr},
        {"A lifted, the reader left empty",
         [&](FakeReaderState& s, FakeClock& c) {
             s.Lift();
             // One second of fake time passes after the lift, and then the read must find the
             // reader empty.
             c.Advance(1000);
         },
         ReaderOutcome::kNoCard, nullptr},
        {"A swapped for B with no empty poll between",
         [&](FakeReaderState& s, FakeClock&) { s.PlaceCard(b); }, ReaderOutcome::kCard, &b},
        {"A left on the reader, asked again an hour later",
         [&](FakeReaderState&, FakeClock& c) { c.Advance(3600 * 1000); }, ReaderOutcome::kCard, &a},
        {"A left on the reader, asked again at once (CompareFace)",
         [&](FakeReaderState&, FakeClock&) {}, ReaderOutcome::kCard, &a},
        {"A lifted and put back",
         [&](FakeReaderState& s, FakeClock&) {
             s.Lift();
             s.PlaceCard(a);
         },
         ReaderOutcome::kCard, &a},
    };
    // Each case starts from a fresh state holding A and a new device, while the clock carries on
    // across cases.
    for (const auto& c : cases) {
        // Replacing the pointer reaches the opener, because the opener reads `state` when it is
        // called.
        state = std::make_shared<FakeReaderState>();
        state->PlaceCard(a);
        ReaderDevice device(Settings(), clock, Opener());
        RawCard card;
        // The first read must give A, as the baseline the change is measured against.
        ASSERT_EQ(device.Read(card), ReaderOutcome::kCard) << c.name;
        ASSERT_EQ(card.text, a.text) << c.name;
        c.change(*state, clock);
        // The request count before the second read lets the test show that this read really spoke
        // to the module.
        const std::size_t before = state->requests.size();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(device.Read(card), c.expected) << c.name;
        const std::string said = ::testing::internal::GetCapturedStderr();
        // On any outcome other than a card, Read must leave card.text and card.photo empty rather
        // than still holding A.
        EXPECT_EQ(card.text, c.card ? c.card->text : Bytes()) << c.name;
        EXPECT_EQ(card.photo, c.card ? c.card->photo : Bytes()) << c.name;
        // A card given was read off the reader just now.
        if (c.card) {
            // A card that is given must come from a read-text-and-photo request, and that request
            // must be the last one sent.
            EXPECT_EQ(state->requests.back(), sam::Request(sam::kReadTextAndPhoto)) << c.name;
        }
        // Even the no-card and failure cases must have sent at least one request.
        EXPECT_GT(state->requests.size(), before) << c.name;
        // A failure reaches stderr; no card is no news.
        EXPECT_EQ(said.empty(), c.expected != ReaderOutcome::kFailed) << c.name << ": " << said;
    }
}

// The public status tables' transient authentication failures are tried
// once more from the find; a garbled answer starts again from find and
// select, which a module that forgets its selection needs.
TEST_F(FakeReaderFixture, TransientStatusesAndGarbledAnswersStartAgainFromTheFind) {
    using testing::FakeStep;
    // Each case scripts the answers of one step. As the case names show, -1 scripts a garbled
    // answer and the other numbers are module statuses.
    const struct {
        const char* name;
        FakeStep step;
        std::deque<int> answers;
        ReaderOutcome expected;
        const char* why;
    } cases[] = {
        {"0x31 once", FakeStep::kFind, {0x31}, ReaderOutcome::kCard, ""},
        {"0x32 once", FakeStep::kSelect, {0x32}, ReaderOutcome::kCard, ""},
        {"0x33 once", FakeStep::kRead, {0x33}, ReaderOutcome::kCard, ""},
        {"0x47 once", FakeStep::kRead, {0x47}, ReaderOutcome::kCard, ""},
        {"0x31 twice",
         FakeStep::kFind,
         {0x31, 0x31},
         ReaderOutcome::kFailed,
         "the card did not authenticate the module"},
        {"0x47 twice",
         FakeStep::kRead,
         {0x47, 0x47},
         ReaderOutcome::kFailed,
         "the card gave no random number"},
        {"a garbled read", FakeStep::kRead, {-1}, ReaderOutcome::kCard, ""},
        {"a garbled read twice",
         FakeStep::kRead,
         {-1, -1},
         ReaderOutcome::kFailed,
         "garbled answers"},
        {"a wrong card",
         FakeStep::kRead,
         {0x40},
         ReaderOutcome::kFailed,
         "not an identity card the module knows"},
    };
    // Every case uses a fresh state whose module needs a select before every read, so a retry that
    // skipped the select would not get the card.
    for (const auto& c : cases) {
        state = std::make_shared<FakeReaderState>();
        state->PlaceCard({ResidentCard().bytes, PhotoBytes()});
        state->selectBeforeEveryRead = true;
        // In the "once" cases one scripted failure is followed by a success, so a single retry
        // recovers. Two in a row end in kFailed, with the reason checked below.
        state->scripted[c.step] = c.answers;
        ReaderDevice device(Settings(), clock, Opener());
        RawCard card;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(device.Read(card), c.expected) << c.name;
        const std::string said = ::testing::internal::GetCapturedStderr();
        // For the successful cases why is "", which HasSubstr always matches, so only the failures
        // pin a message.
        EXPECT_THAT(said, ::testing::HasSubstr(c.why)) << c.name;
        if (c.expected == ReaderOutcome::kCard) {
            EXPECT_EQ(card.text, state->text) << c.name;
        }
        // Every read sent the select right before it.
        for (std::size_t i = 1; i < state->requests.size(); ++i) {
            if (state->requests[i] == sam::Request(sam::kReadTextAndPhoto)) {
                EXPECT_EQ(state->requests[i - 1], sam::Request(sam::kSelectCard)) << c.name;
            }
        }
    }
}

// One read takes at most its budget whatever the module does, with no
// second full round after a time-out.
TEST_F(FakeReaderFixture, OneReadIsBoundedInTime) {
    using testing::FakeStep;
    // Delays are per step, in milliseconds of fake time.
    const struct {
        const char* name;
        std::map<FakeStep, int> delays;
        std::deque<int> readAnswers;
        ReaderOutcome expected;
    } cases[] = {
        {"a module slower than 4 s on the read",
         {{FakeStep::kRead, 4500}},
         {},
         ReaderOutcome::kNoReader},
        {"each step just in time, then a garbled read",
         {{FakeStep::kFind, 490}, {FakeStep::kSelect, 490}, {FakeStep::kRead, 3490}},
         {-1, -1},
         ReaderOutcome::kNoReader},
        {"each step just in time",
         {{FakeStep::kFind, 490}, {FakeStep::kSelect, 490}, {FakeStep::kRead, 3490}},
         {},
         ReaderOutcome::kCard},
    };
    for (const auto& c : cases) {
        state = std::make_shared<FakeReaderState>();
        state->PlaceCard({ResidentCard().bytes, PhotoBytes()});
        // In the just-in-time cases the steps take 490 + 490 + 3490 = 4470 ms. Two garbled reads
        // must then end as kNoReader rather than start a round that would overrun the budget.
        state->stepDelayMs = c.delays;
        state->scripted[FakeStep::kRead] = c.readAnswers;
        ReaderDevice device(Settings(), clock, Opener());
        RawCard card;
        ::testing::internal::CaptureStderr();
        const std::int64_t start = clock.now();
        EXPECT_EQ(device.Read(card), c.expected) << c.name;
        const std::int64_t took = clock.now() - start;
        ::testing::internal::GetCapturedStderr();
        // SamTimeouts().budgetMs bounds every case, whatever the outcome.
        EXPECT_LE(took, SamTimeouts().budgetMs) << c.name;
    }
}

// The module's rate is settable by command and kept: every rate is tried at
// first contact, the one that answered is asked first after, baud= pins it.
TEST_F(FakeReaderFixture, TheModulesRateIsFoundAndRemembered) {
    // The module answers only at 9600, the last rate in the probing order.
    state->moduleBaud = 9600;
    PlaceCard();
    ReaderDevice device(Settings(), clock, Opener());
    RawCard card;
    ASSERT_EQ(device.Read(card), ReaderOutcome::kCard);
    EXPECT_EQ(device.Baud(), 9600);
    // There are five opens at falling rates: the port is reopened at each rate until the status
    // request is answered.
    EXPECT_EQ(bauds, (std::vector<int>{115200, 57600, 38400, 19200, 9600}));
    EXPECT_THAT(device.Describe(), ::testing::HasSubstr("at 9600 baud"));
    // Unplugged and back: the remembered rate first.
    state->unplugDuringRead = true;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(device.Read(card), ReaderOutcome::kNoReader);
    ::testing::internal::GetCapturedStderr();
    // The test plugs the fake back in and clears the unplug flag by hand before the next read.
    state->plugged = true;
    state->unplugDuringRead = false;
    bauds.clear();
    ASSERT_EQ(device.Read(card), ReaderOutcome::kCard);
    // After reconnecting, the remembered 9600 is tried first and answers, so only one open is
    // made.
    EXPECT_EQ(bauds, std::vector<int>{9600});

    ReaderSettings pinned = Settings();
    // A pinned rate of 115200 against a 9600 module gets one attempt with no fallback, and the
    // failure message names the rate.
    pinned.baud = 115200;
    ReaderDevice wrongRate(pinned, clock, Opener());
    bauds.clear();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(wrongRate.Read(card), ReaderOutcome::kNoReader);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(bauds, std::vector<int>{115200});
    EXPECT_THAT(said, ::testing::HasSubstr("no module status answer at 115200 baud"));
}

TEST_F(FakeReaderFixture, TransmissionFaultsAndSlowAnswers) {
    const struct {
        const char* name;
        int delayMs;
        std::size_t pieces;
        Bytes noise;
        int garbled;
        ReaderOutcome expected;
    } cases[] = {
        {"slow but in time", 450, 0, {}, 0, ReaderOutcome::kCard},
        {"in pieces of 7 bytes", 5, 7, {}, 0, ReaderOutcome::kCard},
        {"noise before the preamble",
         5,
         0,
         {0x55, 0xAA, 0xAA, 0x00, 0x96},
         0,
         ReaderOutcome::kCard},
        {"one garbled answer, asked again", 5, 0, {}, 1, ReaderOutcome::kCard},
        {"garbled every time", 5, 0, {}, 100, ReaderOutcome::kNoReader},
        {"too slow", 1500, 0, {}, 0, ReaderOutcome::kNoReader},
    };
    for (const auto& c : cases) {
        state = std::make_shared<FakeReaderState>();
        state->text = ResidentCard().bytes;
        state->photo = PhotoBytes();
        PlaceCard();
        // Faults are set on a fresh state for each case: an answer delay, a piece size, noise
        // bytes sent before answers, and a count of answers to garble. A 450 ms delay passes and
        // 1500 ms does not.
        state->answerDelayMs = c.delayMs;
        state->pieceSize = c.pieces;
        state->noise = c.noise;
        // One garbled answer is recovered by asking again. With 100, every retry is garbled, and
        // the read ends as kNoReader within the budget.
        state->garbleAnswers = c.garbled;
        ReaderDevice device(Settings(), clock, Opener());
        RawCard card;
        const std::int64_t start = clock.now();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(device.Read(card), c.expected) << c.name;
        ::testing::internal::GetCapturedStderr();
        if (c.expected == ReaderOutcome::kCard) {
            EXPECT_EQ(card.text, state->text) << c.name;
        }
        // Bounded by one read's budget.
        EXPECT_LE(clock.now() - start, SamTimeouts().budgetMs) << c.name;
    }
}

TEST_F(FakeReaderFixture, ModuleErrorsAndACardTakenAway) {
    const struct {
        const char* name;
        std::uint8_t moduleStatus;
        bool removeAfterSelect;
        ReaderOutcome expected;
    } cases[] = {
        {"not authorised", sam::kNotAuthorised, false, ReaderOutcome::kNoReader},
        {"self-check failed", sam::kSelfCheckFailed, false, ReaderOutcome::kNoReader},
        // The card was seen and then was gone: no card, and the clerk is told.
        {"removed between select and read", sam::kOk, true, ReaderOutcome::kFailed},
    };
    // The state is not replaced between these cases. Each one sets the module status and the
    // removal flag, places the card again and builds a new device.
    for (const auto& c : cases) {
        state->moduleStatus = c.moduleStatus;
        // A card removed after the select gives kFailed, not kNoCard, because the card had already
        // been found and selected.
        state->removeCardAfterSelect = c.removeAfterSelect;
        PlaceCard();
        ReaderDevice device(Settings(), clock, Opener());
        RawCard card;
        EXPECT_EQ(device.Read(card), c.expected) << c.name;
    }
    // A module that answers the status but refuses a command.
    state->moduleStatus = sam::kOk;
    PlaceCard();
    ReaderDevice device(Settings(), clock, Opener());
    RawCard card;
    ASSERT_EQ(device.Read(card), ReaderOutcome::kCard);
    state->moduleStatus = sam::kCommandError;  // from now on, every command but the status
    PlaceCard();
    clock.Advance(10000);
    // A link is opened directly and a SamSession is driven on it without ReaderDevice, so the
    // reason for the refusal comes back in the why string. This call also adds to opens and bauds.
    SerialOpenResult port = Opener()("/dev/ttyFAKE", 115200);
    SamSession session(*port.link, clock);
    std::string why;
    // ReadCard fills in why when it is given a pointer.
    EXPECT_EQ(session.ReadCard(card, &why), SamOutcome::kFailed);
    EXPECT_THAT(why, ::testing::HasSubstr("refused"));
}

TEST_F(FakeReaderFixture, UnpluggedMidReadThenReplugged) {
    ReaderDevice device(Settings(), clock, Opener());
    PlaceCard();
    state->unplugDuringRead = true;
    RawCard card;
    EXPECT_EQ(device.Read(card), ReaderOutcome::kNoReader);
    // EverFound stays true after the reader vanishes, because it was reached once.
    EXPECT_TRUE(device.EverFound());
    // While the reader is still away each read returns kNoReader. Plugging back in, clearing the
    // flag and placing the card then gives a card again on the same device.
    EXPECT_EQ(device.Read(card), ReaderOutcome::kNoReader);  // still away
    state->plugged = true;
    state->unplugDuringRead = false;
    PlaceCard();
    EXPECT_EQ(device.Read(card), ReaderOutcome::kCard);
}

TEST_F(FakeReaderFixture, APortThatMayNotBeOpenedIsReportedOnceWithTheFix) {
    const struct {
        int error;
        const char* text;
    } cases[] = {{EACCES, "add the user to the group dialout"},
                 {EBUSY, "in use by another program"}};
    for (const auto& c : cases) {
        // The opener fails every time with the given errno and its strerror text, and never makes
        // a link.
        ReaderDevice device(Settings(), clock, [&](const std::string&, int) {
            SerialOpenResult result;
            result.error = c.error;
            result.why = std::strerror(c.error);
            return result;
        });
        RawCard card;
        ::testing::internal::CaptureStderr();
        // Two reads, but the advice must appear once: find and rfind landing on the same position
        // shows a single occurrence.
        EXPECT_EQ(device.Read(card), ReaderOutcome::kNoReader);
        EXPECT_EQ(device.Read(card), ReaderOutcome::kNoReader);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_THAT(said, ::testing::HasSubstr(c.text));
        EXPECT_EQ(said.find(c.text), said.rfind(c.text)) << "reported more than once: " << said;
        // Describe keeps the advice so it can be shown later.
        EXPECT_THAT(device.Describe(), ::testing::HasSubstr(c.text));
    }
}

// ---- Finding the port: a fake sysfs ----

struct FakeSysfs {
    torvane_test::TempDir folder;
    fs::path root;
    // Builds an empty class/tty tree inside a temporary folder whose name includes the given name.
    explicit FakeSysfs(const std::string& name)
        : folder("lumarrow-sysfs-" + name), root(folder.path()) {
        fs::create_directories(root / "class/tty");
    }
    // ttyACM: the tty's device is the USB interface; ttyUSB: a port below it.
    void AddTty(const std::string& name, const std::string& vid, const std::string& pid,
                const std::string& usbPath) {
        // Mirrors the sysfs shape the finder walks. The USB device folder holds idVendor and
        // idProduct, its interface is "<usbPath>:1.0", and class/tty/<name>/device links to the
        // interface for ttyACM or to a folder inside it for ttyUSB. The ids therefore sit one
        // level above the link target for ttyACM and two levels above for ttyUSB.
        fs::path device = root / "devices/usb1" / usbPath;
        fs::path iface = device / (usbPath + ":1.0");
        // rfind with position 0 is a starts-with test.
        fs::path target = name.rfind("ttyUSB", 0) == 0 ? iface / name : iface;
        fs::create_directories(target);
        std::ofstream(device / "idVendor") << vid << "\n";
        std::ofstream(device / "idProduct") << pid << "\n";
        fs::create_directories(root / "class/tty" / name);
        fs::create_directory_symlink(target, root / "class/tty" / name / "device");
    }
    // Removing only the class entry takes the tty out of the search, while its USB folders stay.
    void Remove(const std::string& name) { fs::remove_all(root / "class/tty" / name); }
};

TEST(ReaderPorts, OnlyTheListedUsbIdsAreCandidates) {
    FakeSysfs sysfs("ports");
    sysfs.AddTty("ttyACM0", "2341", "0043", "1-1");  // a board: never probed
    sysfs.AddTty("ttyUSB0", "1a86", "7523", "1-2");
    sysfs.AddTty("ttyACM1", "abcd", "1234", "1-3");
    fs::create_directories(sysfs.root / "class/tty/ttyS0");  // no USB device
    // With the default list only ttyUSB0 is taken. The other two ids are not listed, and ttyS0 has
    // no device link, so it is skipped without error.
    std::vector<SerialCandidate> found =
        FindSerialPorts(sysfs.root.string(), "/dev", DefaultReaderUsbIds());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].node, "/dev/ttyUSB0");
    EXPECT_EQ(found[0].usb, "1a86:7523");
    // A parsed list matches ids regardless of case, trims spaces and ignores an entry like "bad",
    // so both ABCD:1234 and 1a86:7523 are found.
    found =
        FindSerialPorts(sysfs.root.string(), "/dev", ParseUsbIds(" ABCD:1234 , bad, 1a86:7523"));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].node, "/dev/ttyACM1");
}

// The package's udev rule gives access to exactly the ids auto looks for.
TEST(ReaderPorts, TheUdevRuleCoversTheListedIds) {
    // UDEV_RULES is the rule file's path, given by the build.
    std::ifstream rules(UDEV_RULES);
    ASSERT_TRUE(rules) << UDEV_RULES;
    std::vector<std::string> bridgesInRules, modulesInRules, bridges, modules;
    std::string line;
    while (std::getline(rules, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The bridges' ttys by their USB parent (ATTRS), the modules' USB
        // devices themselves (ATTR).
        const bool bridge = line.find("ATTRS{idVendor}") != std::string::npos;
        const std::string attr = bridge ? "ATTRS" : "ATTR";
        const std::size_t vid = line.find(attr + "{idVendor}==\""),
                          pid = line.find(attr + "{idProduct}==\"");
        if (vid == std::string::npos) continue;
        ASSERT_NE(pid, std::string::npos) << line;
        // The offsets skip the attribute prefix plus the match text: "{idVendor}==\"" is 13
        // characters and "{idProduct}==\"" is 14. For ATTRS the vendor therefore starts 5 + 13 =
        // 18 characters past the match, and four characters are taken.
        const std::string id =
            line.substr(vid + attr.size() + 13, 4) + ":" + line.substr(pid + attr.size() + 14, 4);
        (bridge ? bridgesInRules : modulesInRules).push_back(id);
        // Bridge lines must also set ID_MM_DEVICE_IGNORE.
        if (bridge) {
            EXPECT_THAT(line, ::testing::HasSubstr("ENV{ID_MM_DEVICE_IGNORE}=\"1\""));
        }
        // Every rule line, bridge or module, must grant access through the uaccess tag.
        EXPECT_THAT(line, ::testing::HasSubstr("TAG+=\"uaccess\""));
    }
    for (const UsbId& id : DefaultReaderUsbIds()) bridges.push_back(id.vid + ":" + id.pid);
    for (const UsbId& id : DefaultUsbModuleIds()) modules.push_back(id.vid + ":" + id.pid);
    // The lists are compared in order, so the rule file must list the ids in the same order as the
    // built-in lists, with none missing or extra.
    EXPECT_EQ(bridgesInRules, bridges);
    EXPECT_EQ(modulesInRules, modules);
}

// The module's USB side as the public description gives it: a request's
// preamble and length on endpoint 0x02, the rest on 0x06; an answer's
// preamble and length on 0x81, the rest on 0x85. The fake module behind the
// pipes refuses a request split any other way.
class FakeModulePipes : public UsbPipes {
  public:
    // Wraps a FakeCardReader that speaks whole frames. A request's two transfers are joined before
    // being written to it, and its answer is dealt out over two reads.
    FakeModulePipes(std::shared_ptr<FakeReaderState> state, FakeClock& clock)
        : module_(std::move(state), clock) {}
    // Every transfer as (endpoint, bytes sent or asked for), in order, so the test can check the
    // split.
    std::vector<std::pair<std::uint8_t, std::size_t>> transfers;

    long Out(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size, int) override {
        transfers.emplace_back(endpoint, size);
        // The head is held until the body arrives. A body with no held head, or any transfer on
        // another endpoint, is refused with -1.
        if (endpoint == kUsbRequestHeadPipe && size == 7) {
            head_.assign(data, data + size);
            return static_cast<long>(size);
        }
        if (endpoint != kUsbRequestBodyPipe || head_.size() != 7) return -1;
        Bytes request = head_;
        request.insert(request.end(), data, data + size);
        head_.clear();
        // Returns the size of the body, since that is what this transfer carried, not the size of
        // the joined request.
        return module_.Write(request.data(), request.size()) ? static_cast<long>(size) : -1;
    }
    long In(std::uint8_t endpoint, std::uint8_t* buffer, std::size_t capacity,
            int timeoutMs) override {
        transfers.emplace_back(endpoint, capacity);
        // The head pipe gives exactly the preamble and length; the body pipe the rest.
        if ((endpoint == kUsbAnswerHeadPipe) != (capacity == 7)) return -1;
        std::size_t got = 0;
        // Loops until the buffer is full, because the fake may answer in pieces. A stall returns
        // what was gathered, or the fake's own 0 or -1 if nothing was.
        while (got < capacity) {
            const long n = module_.Read(buffer + got, capacity - got, timeoutMs);
            if (n <= 0) return got > 0 ? static_cast<long>(got) : n;
            got += static_cast<std::size_t>(n);
        }
        return static_cast<long>(got);
    }

  private:
    FakeCardReader module_;
    Bytes head_;
};

TEST_F(FakeReaderFixture, AUsbModuleIsFoundAndReadOnItsBulkPipes) {
    ReaderSettings settings;
    settings.usbModules = ParseUsbIds("0400:c35a");
    // A sysfs path that does not exist leaves no serial candidates, so only the USB module route
    // can find the reader.
    settings.sysfs = "/nonexistent-sysfs";
    FakeModulePipes* pipes = nullptr;
    std::vector<std::string> askedIds;
    ReaderDevice device(
        settings, clock,
        [&](const std::string& path, int) {
            EXPECT_EQ(path, "usb:0400:c35a@1-7");
            SerialOpenResult result;
            auto made = std::make_unique<FakeModulePipes>(state, clock);
            pipes = made.get();
            result.link = std::make_unique<UsbBulkLink>(std::move(made));
            return result;
        },
        [&](const std::vector<std::string>& ids) {
            askedIds = ids;
            return std::vector<std::string>{"usb:0400:c35a@1-7"};
        });
    PlaceCard();
    RawCard card;
    ASSERT_EQ(device.Read(card), ReaderOutcome::kCard);
    EXPECT_EQ(card.text, state->text);
    EXPECT_EQ(askedIds, std::vector<std::string>{"0400:c35a"});
    EXPECT_EQ(device.Port(), "usb:0400:c35a@1-7");
    // A USB module has no serial rate, so Baud reports 0.
    EXPECT_EQ(device.Baud(), 0);
    ASSERT_NE(pipes, nullptr);
    // The read's request: 7 bytes on 0x02, 3 on 0x06; its answer: 7 on 0x81,
    // then the length's 1288 bytes on 0x85 (status, lengths, text, photo, checksum).
    const std::vector<std::pair<std::uint8_t, std::size_t>> lastRead(pipes->transfers.end() - 4,
                                                                     pipes->transfers.end());
    EXPECT_EQ(lastRead, (std::vector<std::pair<std::uint8_t, std::size_t>>{
                            {0x02, 7}, {0x06, 3}, {0x81, 7}, {0x85, 3 + 4 + 256 + 1024 + 1}}));
}

TEST(ReaderPorts, NoReaderSaysWhatWasLookedForOnce) {
    FakeClock clock;
    ReaderSettings settings;
    settings.usbIds = ParseUsbIds("1a86:7523");
    settings.usbModules = ParseUsbIds("0400:c35a");
    settings.sysfs = "/nonexistent-sysfs";
    // Neither the opener nor the lister finds anything; the opener's default result carries no
    // link.
    ReaderDevice device(
        settings, clock, [](const std::string&, int) { return SerialOpenResult(); },
        [](const std::vector<std::string>&) { return std::vector<std::string>(); });
    RawCard card;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(device.Read(card), ReaderOutcome::kNoReader);
    EXPECT_EQ(device.Read(card), ReaderOutcome::kNoReader);
    const std::string said = ::testing::internal::GetCapturedStderr();
    // The message names both the bridge ids and the module ids that were looked for.
    const std::string looked =
        "auto (serial ports of the USB-serial bridges 1a86:7523; USB modules 0400:c35a)";
    EXPECT_THAT(said, ::testing::HasSubstr("no identity-card reader answers on " + looked));
    // Two reads, one message.
    EXPECT_EQ(said.find("no identity-card reader"), said.rfind("no identity-card reader")) << said;
    EXPECT_THAT(device.Describe(), ::testing::HasSubstr("none answers on " + looked));
}

TEST_F(FakeReaderFixture, AutoFindsTheReaderAgainOnAnotherNode) {
    FakeSysfs sysfs("replug");
    sysfs.AddTty("ttyACM0", "1a86", "7523", "1-2");
    ReaderSettings settings;
    settings.usbIds = ParseUsbIds("1a86:7523");
    settings.sysfs = sysfs.root.string();
    std::string node = "/dev/ttyACM0";
    std::vector<std::string> opened;
    // The opener succeeds only on the current `node` while the fake is plugged, and fails with
    // ENOENT on any other path. It ignores the rate.
    ReaderDevice device(settings, clock, [&](const std::string& path, int) {
        opened.push_back(path);
        SerialOpenResult result;
        if (state->plugged && path == node)
            result.link = std::make_unique<FakeCardReader>(state, clock);
        else
            result.error = ENOENT;
        return result;
    });
    PlaceCard();
    RawCard card;
    ASSERT_EQ(device.Read(card), ReaderOutcome::kCard);
    EXPECT_EQ(device.Port(), "/dev/ttyACM0");
    // Unplugged: the port fails; replugged, the kernel gives it a new node.
    state->plugged = false;
    // Unplugging also removes ttyACM0 from the fake sysfs, so the next search has no candidate.
    sysfs.Remove("ttyACM0");
    EXPECT_EQ(device.Read(card), ReaderOutcome::kNoReader);
    // Replugged on another bus path under a new node name, so the search must run again rather
    // than hold on to the old node.
    sysfs.AddTty("ttyACM1", "1a86", "7523", "1-4");
    node = "/dev/ttyACM1";
    state->plugged = true;
    PlaceCard();
    ASSERT_EQ(device.Read(card), ReaderOutcome::kCard);
    EXPECT_EQ(device.Port(), "/dev/ttyACM1");
    // Each node is opened exactly once: the unplugged read opened nothing, and the first attempt
    // on each node succeeded.
    EXPECT_EQ(opened, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM1"}));
}

// ---- The card functions' reader ----

TEST_F(FakeReaderFixture, CardFunctionsGiveTheRealCard) {
    DevicesConfig devices;
    devices.idcard.reader.port = "/dev/ttyFAKE";
    devices.idcard.sample.present = true;  // never used while a real reader answers
    // The decoder library and its function, together with the helper set below, give PhotoBase64
    // its image. Without a decoder the photo stays empty, as the end of the test shows.
    devices.idcard.reader.decoder =
        std::string(PHOTO_DECODER_DOUBLES) + "/libphoto_decoder_good.so";
    devices.idcard.reader.decoderFunction = "fake_decode";
    IdCardReader reader(devices, clock, Opener());
    reader.SetDecoderHelper(PHOTO_DECODER_HELPER);
    // With no card placed, Read fails and the fields are empty, even though the sample card is
    // enabled.
    EXPECT_FALSE(reader.Read());
    EXPECT_EQ(reader.Field(&CardRecord::name), "");
    PlaceCard();
    ASSERT_TRUE(reader.Read());
    const std::pair<CardField, const char*> fields[] = {
        {&CardRecord::name, "王样本"},
        {&CardRecord::sex, "女"},
        {&CardRecord::nation, "汉"},
        {&CardRecord::birth, "1985-06-15"},
        {&CardRecord::address, "演示市样本区测试路7号"},
        {&CardRecord::number, "000000198506150000"},
        {&CardRecord::department, "演示市公安局"},
        {&CardRecord::term, "2015.06.15-2035.06.15"}};
    // Fields come out in CP936, so each expected UTF-8 string is converted before comparing.
    for (const auto& [field, utf8] : fields)
        EXPECT_EQ(reader.Field(field), common::Utf8ToCp936(utf8)) << utf8;
    const std::string photo = reader.PhotoBase64();
    EXPECT_FALSE(photo.empty());
    // Read again at once, the card left on the reader: read off the card
    // again, with the same photo.
    const std::size_t requests = state->requests.size();
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.Field(&CardRecord::name), common::Utf8ToCp936("王样本"));
    EXPECT_EQ(reader.PhotoBase64(), photo);
    // The last request is a new read, so the repeat was not served from the previous result.
    EXPECT_EQ(state->requests.back(), sam::Request(sam::kReadTextAndPhoto));
    EXPECT_GT(state->requests.size(), requests);

    // Without a decoder: the text, no photo.
    devices.idcard.reader.decoder.clear();
    IdCardReader withoutDecoder(devices, clock, Opener());
    PlaceCard();
    ASSERT_TRUE(withoutDecoder.Read());
    EXPECT_EQ(withoutDecoder.Field(&CardRecord::name), common::Utf8ToCp936("王样本"));
    EXPECT_EQ(withoutDecoder.PhotoBase64(), "");
}

TEST_F(FakeReaderFixture, VirtualCardOnlyWhileNoRealReaderWasFound) {
    DevicesConfig devices;
    devices.idcard.reader.port = "auto";
    devices.idcard.sample.present = true;
    devices.idcard.reader.usbIds = "1a86:7523";
    // No sysfs: no port of the listed ids, so the virtual card.
    setenv("LUMARROW_SYSFS", "/nonexistent-sysfs", 1);
    IdCardReader reader(devices, clock, Opener());
    // With no reader found and the sample enabled, Read gives the sample card's name.
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.Field(&CardRecord::name),
              common::Utf8ToCp936(devices.idcard.sample.card.name));
    // reader=off: the virtual card, no port is looked for.
    devices.idcard.reader.port = "off";
    // The "(never)" path would fail the opener's check if it were ever called; opens staying 0
    // shows that no port was opened.
    IdCardReader off(devices, clock, Opener("(never)"));
    EXPECT_TRUE(off.Read());
    EXPECT_EQ(opens, 0);
    // A named port that does not answer: no sample person in its place.
    devices.idcard.reader.port = "/dev/ttyFAKE";
    state->plugged = false;
    IdCardReader named(devices, clock, Opener());
    // A named port that does not answer makes Read fail rather than fall back to the sample.
    EXPECT_FALSE(named.Read());
}

// ---- Exclusive access, as an ordinary user (TIOCEXCL does not stop root) ----

// Opens `path` for reading and writing as the user nobody (any program will
// do: the exclusive mark stops every other opener); 0 or the errno.
int TryOpenAs(const std::string& path) {
    pid_t pid = fork();
    // In the child, setpriv switches to uid and gid 65534 with no supplementary groups. python3
    // then tries the open and exits with its errno, or 0 on success; 127 means exec itself failed.
    if (pid == 0) {
        execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
              "/usr/bin/python3", "-c",
              "import os, sys\n"
              "try:\n"
              "    os.close(os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK))\n"
              "except OSError as e:\n"
              "    sys.exit(e.errno)\n",
              path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The child's exit status is the result, and a child killed by a signal gives -1.
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SerialPort, ExclusiveAgainstAnotherUser) {
    // Root is needed to switch users, and root itself is not stopped by the exclusive mark.
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 ||
        access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    int master = -1, slave = -1;
    char name[128];
    // openpty gives a terminal device name to open as the port. The slave end is closed here
    // because OpenSerialPort opens the device itself by name.
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    close(slave);
    // Open to everyone, so permissions cannot explain a refusal.
    ASSERT_EQ(chmod(name, 0666), 0);
    {
        SerialOpenResult held = OpenSerialPort(name, 115200);
        ASSERT_TRUE(held.link) << held.why;
        // While the port is held, the other user's open fails with EBUSY.
        EXPECT_EQ(TryOpenAs(name), EBUSY);
    }
    // Released: the same user opens it, so EBUSY came from the exclusive hold.
    EXPECT_EQ(TryOpenAs(name), 0);
    // With owner-only rights the same attempt fails with EACCES instead, a different errno from
    // the exclusive hold's.
    ASSERT_EQ(chmod(name, 0600), 0);
    EXPECT_EQ(TryOpenAs(name), EACCES);
    close(master);
}

TEST(SerialPort, RawCloseOnExecAndNotATerminal) {
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    close(slave);
    SerialOpenResult port = OpenSerialPort(name, 115200);
    ASSERT_TRUE(port.link) << port.why;
    // Bytes pass unchanged both ways (raw: no echo, no CR/LF mapping).
    const Bytes bytes{0x0D, 0x0A, 0x11, 0x13, 0x03, 0xFF, 0x00};
    ASSERT_TRUE(port.link->Write(bytes.data(), bytes.size()));
    Bytes seen(bytes.size());
    ASSERT_EQ(read(master, seen.data(), seen.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(seen, bytes);
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    Bytes back(16);
    // Reads are gathered until all seven bytes are back, since the terminal may hand them over in
    // several pieces. Each read must return something within 1000 ms.
    long total = 0;
    while (total < static_cast<long>(bytes.size())) {
        long n = port.link->Read(back.data() + total, back.size() - total, 1000);
        ASSERT_GT(n, 0);
        total += n;
    }
    back.resize(static_cast<std::size_t>(total));
    EXPECT_EQ(back, bytes);
    // Every descriptor of the port is close-on-exec.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && target == name) {
            int fd = std::atoi(entry.path().filename().c_str());
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        }
    }
    // The master hung up: the reader is gone.
    close(master);
    // Once the master closes, Read returns -1, the same result ScriptedLink uses for a failed
    // link.
    EXPECT_EQ(port.link->Read(back.data(), back.size(), 1000), -1);

    // /dev/null is not a terminal, so opening it as a port gives no link and fails with ENOTTY.
    SerialOpenResult notTty = OpenSerialPort("/dev/null", 115200);
    EXPECT_FALSE(notTty.link);
    EXPECT_EQ(notTty.error, ENOTTY);
}

}  // namespace
}  // namespace lumarrow
