// Unit tests of the card logic on a simulated reader: the PIN pad path (which
// the virtual reader cannot offer), PIN blocks and the CP936 text helpers.
#include <PCSC/reader.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "Operations.h"
#include "SocialSecurityCard.h"
#include "Status.h"
#include "Text.h"
#include "torvane/common/Cp936.h"

namespace dcr {
namespace {

// A field of a packed pcsc-lite structure, copied out (gtest takes
// references, which a packed field cannot give).
template <typename T>
T Field(T value) {
    return value;
}

// The card of the layout, reduced to the PIN commands.
class SimulatedCard {
  public:
    // Dispatches on INS only, ignoring CLA, P1 and P2. The data is whatever follows the five
    // header bytes, so a four-byte VERIFY has none.
    Response Execute(const Bytes& apdu) {
        Response r;
        if (apdu.size() < 4) return Sw(0x6700);
        std::uint8_t ins = apdu[1];
        Bytes data = apdu.size() > 5 ? Bytes(apdu.begin() + 5, apdu.end()) : Bytes();
        if (ins == 0xA4) {
            if (endlessChain) return Sw(0x6110);
            // pending counts the SELECT answer bytes still owed. Each GET RESPONSE hands out one
            // 0x6F byte and announces 6101 while more remain, so chainedBytes of 16 takes 16
            // rounds to reach 9000.
            pending = chainedBytes;
            return Sw(pending ? 0x6101 : 0x9000);
        }
        if (ins == 0xC0) {
            ++getResponses;
            if (endlessChain) return Sw(0x6110);  // announces 16 bytes, sends none
            // A GET RESPONSE with nothing pending is refused with 6985.
            if (pending == 0) return Sw(0x6985);
            --pending;
            r.data = {0x6F};
            r.sw = pending ? 0x6101 : 0x9000;
            return r;
        }
        if (ins == 0x20) {
            // A VERIFY without data reports the state as 63Cx with x tries left, or 6983 once
            // blocked; these are the answers PinTriesLeft tells apart.
            if (data.empty()) return Sw(tries == 0 ? 0x6983 : 0x63C0 | tries);
            return Check(data);
        }
        if (ins == 0x24) {
            // CHANGE carries the current block and then the new one, 4 bytes each. The new block
            // is stored only after the current one checks out.
            if (data.size() != 8) return Sw(0x6700);
            Response check = Check(Bytes(data.begin(), data.begin() + 4));
            if (check.sw != 0x9000) return check;
            pin.assign(data.begin() + 4, data.end());
            return Sw(0x9000);
        }
        return Sw(0x6D00);
    }

    // This is "123456" packed as MakePinBlock packs it: BCD, left-justified, with F in the unused
    // nibbles.
    Bytes pin = {0x12, 0x34, 0x56, 0xFF};
    int tries = 3;
    // SELECT's answer of chainedBytes bytes comes one byte per GET RESPONSE;
    // with endlessChain every answer is 61xx without data.
    std::size_t chainedBytes = 0;
    bool endlessChain = false;
    int getResponses = 0;
    std::size_t pending = 0;

  private:
    static Response Sw(int sw) {
        Response r;
        r.sw = static_cast<std::uint16_t>(sw);
        return r;
    }
    // A match restores all three tries; a miss costs one. From 3, one miss answers 63C2, and the
    // third miss answers 6983 instead of 63C0.
    Response Check(const Bytes& block) {
        if (tries == 0) return Sw(0x6983);
        if (block == pin) {
            tries = 3;
            return Sw(0x9000);
        }
        --tries;
        return Sw(tries == 0 ? 0x6983 : 0x63C0 | tries);
    }
};

// A reader with a PIN pad: it reads the part 10 request, lets the "person"
// type the next entry, writes the digits into the APDU template the way the
// request describes, and sends it to the card.
class PinPadReader : public CardChannel {
  public:
    // Arbitrary codes: Features hands them out, and Control tells the verify and modify requests
    // apart by them.
    static constexpr std::uint32_t kVerifyCode = 0x42330006;
    static constexpr std::uint32_t kModifyCode = 0x42330007;

    Response Transmit(const std::uint8_t* apdu, std::size_t size) override {
        return card.Execute(Bytes(apdu, apdu + size));
    }
    std::map<std::uint8_t, std::uint32_t> Features() override {
        // With no pin pad the map is empty, so LoadFeatures leaves both codes at 0 and
        // PinPadCanVerify and PinPadCanChange return false.
        if (!hasPinPad) return {};
        return {{FEATURE_VERIFY_PIN_DIRECT, kVerifyCode}, {FEATURE_MODIFY_PIN_DIRECT, kModifyCode}};
    }
    Bytes Control(std::uint32_t code, const std::uint8_t* in, std::size_t size) override {
        Bytes request(in, in + size);
        requests.push_back(request);
        std::size_t header = 0;
        std::uint8_t format = 0;
        std::vector<std::pair<std::size_t, std::string>> inserts;
        if (code == kVerifyCode) {
            // Copies the fixed pcsc-lite header out of the request and treats the rest as the APDU
            // template, whose length must equal ulDataLength.
            header = sizeof(PIN_VERIFY_STRUCTURE);
            PIN_VERIFY_STRUCTURE s;
            std::memcpy(&s, in, header);
            format = s.bmFormatString;
            EXPECT_EQ(Field(s.ulDataLength), size - header);
            inserts.push_back({0, Next()});
        } else if (code == kModifyCode) {
            header = sizeof(PIN_MODIFY_STRUCTURE);
            PIN_MODIFY_STRUCTURE s;
            std::memcpy(&s, in, header);
            format = s.bmFormatString;
            EXPECT_EQ(Field(s.ulDataLength), size - header);
            EXPECT_EQ(Field(s.bConfirmPIN), 0x03);
            // For a change the person types the current PIN, the new one and its confirmation, in
            // that order. A mismatch answers 6402 before the card sees anything.
            inserts.push_back({s.bInsertionOffsetOld, Next()});
            std::string fresh = Next();
            std::string confirm = Next();
            if (fresh != confirm) return {0x64, 0x02};
            inserts.push_back({s.bInsertionOffsetNew, fresh});
        } else {
            ADD_FAILURE() << "unknown control code";
            return {0x6B, 0x80};
        }
        // The format byte must say BCD digits (low bits 01) and offsets counted in bytes (bit 7),
        // as PinVerifyStructure and PinModifyStructure set them.
        EXPECT_EQ(format & 0x03, 0x01) << "BCD";
        EXPECT_EQ(format & 0x80, 0x80) << "byte units";
        for (auto& insert : inserts) {
            // Cancel (6401) and timeout (6400) are answered before any APDU reaches the card, so
            // the card's tries stay unchanged.
            if (insert.second == "cancel") return {0x64, 0x01};
            if (insert.second == "timeout") return {0x64, 0x00};
        }
        Bytes apdu(request.begin() + header, request.end());
        // Digit i goes into byte 5 + offset + i/2 of the APDU, in the high nibble for even i and
        // the low nibble for odd i. The template's 0xFF stays in unused nibbles, so "123456" at
        // offset 0 gives 12 34 56 FF.
        for (auto& [offset, digits] : inserts) {
            for (std::size_t i = 0; i < digits.size(); ++i) {
                std::uint8_t& byte = apdu[5 + offset + i / 2];
                std::uint8_t nibble = static_cast<std::uint8_t>(digits[i] - '0');
                byte = i % 2 ? static_cast<std::uint8_t>((byte & 0xF0) | nibble)
                             : static_cast<std::uint8_t>((byte & 0x0F) | nibble << 4);
            }
        }
        Response r = card.Execute(apdu);
        // Only the status word goes back, as two bytes, which is all ReaderStatusWord reads.
        return {static_cast<std::uint8_t>(r.sw >> 8), static_cast<std::uint8_t>(r.sw)};
    }

    std::string Next() {
        // An empty queue acts like pressing cancel on the pad.
        if (typed.empty()) return "cancel";
        std::string entry = typed.front();
        typed.pop_front();
        return entry;
    }

    SimulatedCard card;
    bool hasPinPad = true;
    std::deque<std::string> typed;
    std::vector<Bytes> requests;
};

// Stands in for the PIN entry program. Each request takes the next queued answer, and an empty
// queue throws Cancelled.
class ScriptedPrompt : public PinPrompt {
  public:
    explicit ScriptedPrompt(std::deque<std::string>* answers) : answers_(answers) {}
    void AskCurrent(int, Pin& pin) override { Give(pin); }
    void AskNew(Pin& pin) override { Give(pin); }

  private:
    void Give(Pin& pin) {
        if (answers_->empty()) throw Failure(Status::Cancelled);
        std::string answer = answers_->front();
        answers_->pop_front();
        pin.Append(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
    }
    std::deque<std::string>* answers_;
};

std::string Utf8(const std::string& cp936) { return common::Cp936ToUtf8(cp936); }

// Returns the Status of a thrown Failure, or Ok if nothing was thrown. Other exceptions pass
// through.
Status StatusOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const Failure& failure) {
        return failure.status();
    }
    return Status::Ok;
}

struct PinPadTest : ::testing::Test {
    PinOptions Options() {
        PinOptions options;
        // Counts each prompt made, so the tests can see whether the pin pad path avoided the
        // prompt.
        options.makePrompt = [this]() -> std::unique_ptr<PinPrompt> {
            ++promptsMade;
            return std::make_unique<ScriptedPrompt>(&promptAnswers);
        };
        return options;
    }
    PinPadReader reader;
    std::deque<std::string> promptAnswers;
    int promptsMade = 0;
};

TEST_F(PinPadTest, VerifyRequestMatchesPcscLiteLayout) {
    Bytes s = PinVerifyStructure(30);
    // The request is the fixed structure followed by the 9-byte VERIFY template: the 4-byte
    // header, Lc 4, and four 0xFF bytes.
    ASSERT_EQ(s.size(), sizeof(PIN_VERIFY_STRUCTURE) + 9);
    PIN_VERIFY_STRUCTURE v;
    std::memcpy(&v, s.data(), sizeof v);
    EXPECT_EQ(Field(v.bTimerOut), 30);
    EXPECT_EQ(Field(v.bmFormatString), 0x81);
    EXPECT_EQ(Field(v.bmPINBlockString), 0x04);
    // The minimum digit count goes in the high byte and the maximum in the low byte, so 4 and 8
    // give 0x0408.
    EXPECT_EQ(Field(v.wPINMaxExtraDigit), 0x0408);
    EXPECT_EQ(Field(v.bEntryValidationCondition), 0x02);
    EXPECT_EQ(Field(v.ulDataLength), 9u);
    const Bytes apdu = {0x00, 0x20, 0x00, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(Bytes(s.begin() + sizeof v, s.end()), apdu);
}

TEST_F(PinPadTest, ModifyRequestMatchesPcscLiteLayout) {
    // 500 seconds does not fit the one-byte timer, so Timeout clamps it to 255.
    Bytes s = PinModifyStructure(500);
    ASSERT_EQ(s.size(), sizeof(PIN_MODIFY_STRUCTURE) + 13);
    PIN_MODIFY_STRUCTURE m;
    std::memcpy(&m, s.data(), sizeof m);
    EXPECT_EQ(Field(m.bTimerOut), 255);  // capped
    EXPECT_EQ(Field(m.bInsertionOffsetOld), 0);
    // The new PIN starts 4 bytes into CHANGE's data, right after the current block.
    EXPECT_EQ(Field(m.bInsertionOffsetNew), 4);
    EXPECT_EQ(Field(m.bNumberMessage), 3);
    EXPECT_EQ(Field(m.ulDataLength), 13u);
    // Byte 1 of the template is the INS, which is CHANGE REFERENCE DATA here.
    EXPECT_EQ(s[sizeof m + 1], 0x24);
}

TEST_F(PinPadTest, VerifyOnThePinPadAsksNoPrompt) {
    reader.typed = {"123456"};
    EXPECT_EQ(Utf8(VerifyPin(reader, Options())), "PIN校验成功");
    EXPECT_EQ(promptsMade, 0);
    EXPECT_EQ(reader.requests.size(), 1u);
}

TEST_F(PinPadTest, WrongPinOnThePinPad) {
    reader.typed = {"999999"};
    try {
        VerifyPin(reader, Options());
        FAIL() << "a wrong PIN must fail";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.status(), Status::WrongPin);
        // The simulated card starts at 3 tries, so one wrong PIN leaves 2, and the failure detail
        // carries that into the text.
        EXPECT_EQ(failure.detail(), 2u);
        EXPECT_EQ(FailureText(failure.status(), failure.detail()), "PIN错误,还可尝试2次");
    }
}

TEST_F(PinPadTest, CancelAndTimeoutOnThePinPad) {
    reader.typed = {"cancel"};
    EXPECT_EQ(StatusOf([&] { VerifyPin(reader, Options()); }), Status::Cancelled);
    reader.typed = {"timeout"};
    EXPECT_EQ(StatusOf([&] { VerifyPin(reader, Options()); }), Status::PinTimeout);
    // Neither cancel nor timeout reaches the card, so no try is spent.
    EXPECT_EQ(reader.card.tries, 3);
}

TEST_F(PinPadTest, ChangeOnThePinPad) {
    reader.typed = {"123456", "87654321", "87654321"};
    EXPECT_EQ(Utf8(ChangePin(reader, Options())), "PIN修改成功");
    // Eight digits fill all four bytes with no F padding.
    EXPECT_EQ(reader.card.pin, (Bytes{0x87, 0x65, 0x43, 0x21}));
    reader.typed = {"123456", "1111", "2222"};
    // The two new entries differ, so the pad answers 6402, and the test expects PinMismatch.
    EXPECT_EQ(StatusOf([&] { ChangePin(reader, Options()); }), Status::PinMismatch);
}

TEST_F(PinPadTest, BlockedCardIsReportedBeforeAnyEntry) {
    reader.card.tries = 0;
    // With tries at 0 the state query answers 6983. The test expects PinBlocked with no pin pad
    // request at all.
    EXPECT_EQ(StatusOf([&] { VerifyPin(reader, Options()); }), Status::PinBlocked);
    EXPECT_TRUE(reader.requests.empty());
}

TEST_F(PinPadTest, WithoutPinPadThePromptIsUsed) {
    reader.hasPinPad = false;
    promptAnswers = {"123456"};
    EXPECT_EQ(Utf8(VerifyPin(reader, Options())), "PIN校验成功");
    EXPECT_EQ(promptsMade, 1);
}

TEST_F(PinPadTest, PinPadCanBeSwitchedOff) {
    promptAnswers = {"123456", "4321", "4321"};
    PinOptions options = Options();
    options.usePinPad = false;
    EXPECT_EQ(Utf8(ChangePin(reader, options)), "PIN修改成功");
    EXPECT_TRUE(reader.requests.empty());
    // Four digits pack as 43 21 followed by two bytes of F padding.
    EXPECT_EQ(reader.card.pin, (Bytes{0x43, 0x21, 0xFF, 0xFF}));
}

TEST(GetResponseTest, EndlessChainIsReportedAsNotAnswering) {
    PinPadReader reader;
    // SELECT and every GET RESPONSE answer 6110 with no data. Exchange allows 4096 / 256 = 16 GET
    // RESPONSE rounds, so exactly 16 reach the card before CardUnresponsive.
    reader.card.endlessChain = true;
    try {
        ReadCardInformation(reader);
        FAIL() << "an endless 61xx chain must fail";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.status(), Status::CardUnresponsive);
        EXPECT_EQ(FailureText(failure.status(), failure.detail()), "卡片无响应");
    }
    EXPECT_EQ(reader.card.getResponses, 16);
    reader.card.getResponses = 0;
    // The counter is reset so the second operation, which also starts with a card that answers
    // only 61xx, is measured alone.
    EXPECT_EQ(StatusOf([&] { VerifyPin(reader, PinOptions()); }), Status::CardUnresponsive);
    EXPECT_EQ(reader.card.getResponses, 16);
}

TEST(GetResponseTest, ChainOfTheLongestAllowedLengthIsFollowedToTheEnd) {
    PinPadReader reader;
    // 16 pending bytes end with 9000 on the 16th GET RESPONSE, just within the limit. With 17
    // bytes, 6101 still stands after round 16, so the call fails with 16 more rounds, 32 in all.
    reader.card.chainedBytes = 16;
    SocialSecurityCard card(reader);
    EXPECT_NO_THROW(card.SelectApplication());
    EXPECT_EQ(reader.card.getResponses, 16);
    reader.card.chainedBytes = 17;
    EXPECT_EQ(StatusOf([&] { card.SelectApplication(); }), Status::CardUnresponsive);
    EXPECT_EQ(reader.card.getResponses, 2 * 16);
}

void MakeBlock(const std::string& digits, PinBlock& block) {
    Pin pin;
    pin.Append(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size());
    MakePinBlock(pin, block);
}

TEST(PinBlockTest, PacksDigitsLeftJustifiedWithFPadding) {
    PinBlock block;
    MakeBlock("1234", block);
    EXPECT_EQ(Bytes(block.data(), block.data() + block.size()), (Bytes{0x12, 0x34, 0xFF, 0xFF}));
    // An odd digit count leaves the low nibble of the last digit's byte as F: 12 34 5F FF.
    MakeBlock("12345", block);
    EXPECT_EQ(Bytes(block.data(), block.data() + block.size()), (Bytes{0x12, 0x34, 0x5F, 0xFF}));
    MakeBlock("90817263", block);
    EXPECT_EQ(Bytes(block.data(), block.data() + block.size()), (Bytes{0x90, 0x81, 0x72, 0x63}));
}

TEST(PinBlockTest, RefusesOtherForms) {
    // Empty, three digits, nine digits, a letter, a space, and full-width digits whose bytes are
    // not ASCII digits.
    for (const char* typed : {"", "123", "123456789", "12a4", "12 4", "１２３４"}) {
        PinBlock block;
        EXPECT_EQ(StatusOf([&] { MakeBlock(typed, block); }), Status::PinFormat) << typed;
    }
}

TEST(SecretBytesTest, ConsumeKeepsTheRestAndWipesTheTail) {
    SecretBytes<8> bytes;
    const std::uint8_t data[] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(bytes.Append(data, sizeof data));
    // The expectations are that Consume(2) moves the remaining three bytes to the front and zeroes
    // the bytes it vacates, and that 3 + 6 bytes overflow the capacity of 8.
    bytes.Consume(2);
    EXPECT_EQ(bytes.size(), 3u);
    EXPECT_EQ(bytes[0], 3);
    EXPECT_EQ(bytes.data()[3], 0);
    EXPECT_EQ(bytes.data()[4], 0);
    EXPECT_FALSE(bytes.Append(data, 6));
}

TEST(TextTest, CutNeverSplitsADoubleByteCharacter) {
    std::string text = common::Utf8ToCp936("社保卡");  // 6 bytes
    // Cutting at 5 bytes would split the third character, so only the first two (4 bytes) are
    // kept.
    EXPECT_EQ(CutCp936(text, 5), text.substr(0, 4));
    // After the leading 'a' the characters start at odd offsets; 4 bytes hold 'a' and one
    // character, and the next would need bytes 3 and 4.
    EXPECT_EQ(CutCp936("a" + text, 4), "a" + text.substr(0, 2));
    EXPECT_EQ(CutCp936(text, 6), text);
}

TEST(TextTest, WriteResultStopsAt259Bytes) {
    std::string text = "a" + std::string(300, '\0');
    // The text is 'a' followed by 150 two-byte characters, far more than the 259 bytes that fit.
    for (std::size_t i = 1; i < text.size(); i += 2) {
        text[i] = static_cast<char>(0xD5);
        text[i + 1] = static_cast<char>(0xC5);
    }
    char buffer[kResultBufferSize + 8];
    std::memset(buffer, 0x5A, sizeof buffer);
    WriteResult(buffer, text);
    std::size_t length = std::strlen(buffer);
    // The 130th character would need bytes 259 and 260, past the last byte before the terminating
    // zero.
    EXPECT_EQ(length, 259u);  // "a" + 129 characters of two bytes
    // The guard bytes past the 260-byte buffer must still hold 0x5A, showing that nothing was
    // written beyond it.
    for (std::size_t i = kResultBufferSize; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0x5A);
}

TEST(TextTest, CleanCardText) {
    const std::uint8_t raw[] = {'A', '|', 0x01, 0xD5, 0xC5, 0x81, 0x20, 0x00, 0xFF};
    // '|' -> '/', control byte and the lone lead byte -> '?', padding dropped
    EXPECT_EQ(CleanCardText(raw, sizeof raw, 32), "A/?\xD5\xC5?");
    // At 4 bytes the double-byte character would need bytes 4 and 5, so the text stops at 3 bytes
    // instead of splitting it.
    EXPECT_EQ(CleanCardText(raw, sizeof raw, 4), "A/?");
}

TEST(StatusTest, EveryFailureHasAShortTextWithoutSeparator) {
    for (int i = 1; i <= static_cast<int>(Status::Internal); ++i) {
        // Detail 3 exercises the texts that format a detail. Each text is measured after
        // conversion to CP936.
        std::string text = common::Utf8ToCp936(FailureText(static_cast<Status>(i), 3));
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find('|'), std::string::npos);
        EXPECT_LT(text.size(), 100u);
    }
}

}  // namespace
}  // namespace dcr
