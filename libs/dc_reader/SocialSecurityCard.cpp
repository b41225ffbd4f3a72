#include "SocialSecurityCard.h"

#include <PCSC/reader.h>

#include <functional>

#include "Status.h"
#include "Text.h"
#include "torvane/common/Cp936.h"
#include "torvane/common/Nations.h"

namespace dcr {
namespace {

// DF name of the application: "sx1.sh." followed by 社会保障 in CP936.
const std::uint8_t kApplicationName[] = {0x73, 0x78, 0x31, 0x2E, 0x73, 0x68, 0x2E, 0xC9,
                                         0xE7, 0xBB, 0xE1, 0xB1, 0xA3, 0xD5, 0xCF};

enum class Kind { Text, Date, Sex, Nation };

struct Field {
    Kind kind;
    std::size_t maxBytes;  // for Text: the longest text shown
};

// Record n of a file holds field n (records are numbered from 1).
const Field kCardInformation[] = {
    {Kind::Text, 32},  // 1 card identifier
    {Kind::Text, 4},   // 2 card type
    {Kind::Text, 8},   // 3 version of the card's layout
    {Kind::Text, 24},  // 4 issuing body
    {Kind::Date, 0},   // 5 issue date
    {Kind::Date, 0},   // 6 expiry date
    {Kind::Text, 12},  // 7 card number
};
const Field kHolder[] = {
    {Kind::Text, 18},   // 1 social-security number
    {Kind::Text, 30},   // 2 name
    {Kind::Sex, 0},     // 3 sex
    {Kind::Nation, 0},  // 4 nation
    {Kind::Text, 60},   // 5 birthplace
    {Kind::Date, 0},    // 6 birth date
};

char HexDigit(unsigned value) { return "0123456789ABCDEF"[value & 0xF]; }

std::string Bcd(const Bytes& value) {
    std::string text;
    for (std::uint8_t byte : value) {
        text.push_back(HexDigit(byte >> 4));
        text.push_back(HexDigit(byte));
    }
    return text;
}

std::string RenderField(const Field& field, const Bytes& value) {
    switch (field.kind) {
        case Kind::Text:
            return CleanCardText(value.data(), value.size(), field.maxBytes);
        case Kind::Date:
            if (value.size() != 4) throw Failure(Status::BadData);
            return Bcd(value);
        case Kind::Sex:
            if (value.size() != 1) throw Failure(Status::BadData);
            switch (value[0]) {
                case '0':
                    return common::Utf8ToCp936("未知");
                case '1':
                    return common::Utf8ToCp936("男");
                case '2':
                    return common::Utf8ToCp936("女");
                case '9':
                    return common::Utf8ToCp936("未说明");
            }
            return CleanCardText(value.data(), value.size(), 1);
        case Kind::Nation: {
            if (value.size() != 1) throw Failure(Status::BadData);
            std::string code = Bcd(value);
            unsigned number = (value[0] >> 4) * 10u + (value[0] & 0xF);
            if ((value[0] >> 4) <= 9 && (value[0] & 0xF) <= 9) {
                const std::string name = common::NationNameWithSuffix(static_cast<int>(number));
                if (!name.empty()) return common::Utf8ToCp936(name);
            }
            return code;
        }
    }
    return std::string();
}

void ThrowForReadStatus(std::uint16_t sw) {
    switch (sw) {
        case 0x6A82:  // file not found
            throw Failure(Status::FileNotFound, sw);
        case 0x6A83:  // record not found
            throw Failure(Status::BadData, sw);
        case 0x6982:  // security status not satisfied
        case 0x6985:  // conditions of use not satisfied
        case 0x6986:  // command not allowed
            throw Failure(Status::AccessDenied, sw);
        default:
            throw Failure(Status::CardError, sw);
    }
}

void PutLe16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void PutLe32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint8_t Timeout(int seconds) {
    return static_cast<std::uint8_t>(seconds < 1 ? 0 : seconds > 255 ? 255 : seconds);
}

// Formatting shared by both PIN pad requests: the PIN is written in BCD,
// left-justified, from byte 0 of the command data, into a block of 4 bytes
// that the command template fills with 0xFF; no length field.
constexpr std::uint8_t kFormatString = 0x80 | 0x01;
constexpr std::uint8_t kPinBlockString = kPinBlockSize;
constexpr std::uint8_t kPinLengthFormat = 0x00;
constexpr std::uint16_t kPinDigits = kPinMinDigits << 8 | kPinMaxDigits;
constexpr std::uint8_t kValidateWithKey = 0x02;
constexpr std::uint16_t kLanguageChinese = 0x0804;

// The longest answer an exchange accepts, and the most GET RESPONSE commands
// it sends. The longest answer this layout has is a record of 257 bytes (tag,
// length, 255 bytes of value); 4 KiB leaves ample room for any card. Each
// GET RESPONSE fetches up to 256 bytes (61 00), so a card that sends what it
// announces delivers any acceptable answer within 16 rounds (a record needs at
// most two). The size limit alone does not end a chain, since a card can
// answer 61xx with no data forever; the round limit does, in well under a
// second on a real reader.
constexpr std::size_t kMaxAnswerBytes = 4096;
constexpr std::size_t kMaxGetResponseRounds = kMaxAnswerBytes / 256;

}  // namespace

void MakePinBlock(const Pin& pin, PinBlock& block) {
    block.Clear();
    if (pin.size() < kPinMinDigits || pin.size() > kPinMaxDigits) throw Failure(Status::PinFormat);
    for (std::size_t i = 0; i < pin.size(); ++i) {
        if (pin[i] < '0' || pin[i] > '9') throw Failure(Status::PinFormat);
    }
    for (std::size_t i = 0; i < kPinBlockSize; ++i) {
        std::uint8_t high = 2 * i < pin.size() ? pin[2 * i] - '0' : 0xF;
        std::uint8_t low = 2 * i + 1 < pin.size() ? pin[2 * i + 1] - '0' : 0xF;
        block.Push(static_cast<std::uint8_t>(high << 4 | low));
    }
}

Response SocialSecurityCard::Exchange(const std::uint8_t* apdu, std::size_t size) {
    Response response = channel_.Transmit(apdu, size);
    if ((response.sw >> 8) == 0x6C && size >= 4) {
        // Wrong Le: repeat the command header with the length the card asks for.
        const std::uint8_t again[] = {apdu[0], apdu[1], apdu[2], apdu[3],
                                      static_cast<std::uint8_t>(response.sw)};
        response = channel_.Transmit(again, sizeof again);
    }
    Bytes data = std::move(response.data);
    std::size_t rounds = 0;
    while ((response.sw >> 8) == 0x61) {
        // A card still announcing data after the last round it could need
        // never delivers it: report it as not answering instead of asking on.
        if (rounds++ == kMaxGetResponseRounds) throw Failure(Status::CardUnresponsive, response.sw);
        const std::uint8_t getResponse[] = {0x00, 0xC0, 0x00, 0x00,
                                            static_cast<std::uint8_t>(response.sw)};
        response = channel_.Transmit(getResponse, sizeof getResponse);
        data.insert(data.end(), response.data.begin(), response.data.end());
        if (data.size() > kMaxAnswerBytes) throw Failure(Status::CardError, response.sw);
    }
    response.data = std::move(data);
    return response;
}

void SocialSecurityCard::SelectApplication() {
    Bytes apdu = {0x00, 0xA4, 0x04, 0x00, sizeof kApplicationName};
    apdu.insert(apdu.end(), std::begin(kApplicationName), std::end(kApplicationName));
    Response response = Exchange(apdu.data(), apdu.size());
    if (response.sw != 0x9000) throw Failure(Status::NotSocialSecurityCard, response.sw);
}

Bytes SocialSecurityCard::ReadRecord(std::uint8_t sfi, std::uint8_t number) {
    const std::uint8_t apdu[] = {0x00, 0xB2, number, static_cast<std::uint8_t>(sfi << 3 | 0x04),
                                 0x00};
    Response response = Exchange(apdu, sizeof apdu);
    if (response.sw != 0x9000) ThrowForReadStatus(response.sw);
    // The record is one TLV: tag = record number, one length byte, value.
    const Bytes& record = response.data;
    if (record.size() < 2 || record[0] != number || record[1] > record.size() - 2) {
        throw Failure(Status::BadData);
    }
    return Bytes(record.begin() + 2, record.begin() + 2 + record[1]);
}

namespace {

template <std::size_t N>
std::vector<std::string> ReadFields(const Field (&layout)[N],
                                    const std::function<Bytes(std::uint8_t)>& read) {
    std::vector<std::string> fields;
    for (std::size_t i = 0; i < N; ++i) {
        fields.push_back(RenderField(layout[i], read(static_cast<std::uint8_t>(i + 1))));
    }
    return fields;
}

}  // namespace

std::vector<std::string> SocialSecurityCard::ReadCardInformation() {
    return ReadFields(kCardInformation,
                      [this](std::uint8_t n) { return ReadRecord(kCardInfoSfi, n); });
}

std::vector<std::string> SocialSecurityCard::ReadHolder() {
    return ReadFields(kHolder, [this](std::uint8_t n) { return ReadRecord(kHolderSfi, n); });
}

int SocialSecurityCard::PinTriesLeft() {
    // VERIFY without data asks for the state of the PIN.
    const std::uint8_t apdu[] = {0x00, 0x20, 0x00, 0x00};
    Response response = Exchange(apdu, sizeof apdu);
    if ((response.sw & 0xFFF0) == 0x63C0) {
        int tries = response.sw & 0x0F;
        if (tries == 0) throw Failure(Status::PinBlocked, response.sw);
        return tries;
    }
    if (response.sw == 0x6983 || response.sw == 0x6984)
        throw Failure(Status::PinBlocked, response.sw);
    if (response.sw == 0x9000) return -1;  // already verified in this session: count unknown
    throw Failure(Status::CardError, response.sw);
}

std::uint16_t SocialSecurityCard::Verify(const PinBlock& pin) {
    SecretBytes<5 + kPinBlockSize> apdu;
    const std::uint8_t header[] = {0x00, 0x20, 0x00, 0x00, kPinBlockSize};
    apdu.Append(header, sizeof header);
    apdu.Append(pin.data(), pin.size());
    return Exchange(apdu.data(), apdu.size()).sw;
}

std::uint16_t SocialSecurityCard::Change(const PinBlock& current, const PinBlock& replacement) {
    SecretBytes<5 + 2 * kPinBlockSize> apdu;
    const std::uint8_t header[] = {0x00, 0x24, 0x00, 0x00, 2 * kPinBlockSize};
    apdu.Append(header, sizeof header);
    apdu.Append(current.data(), current.size());
    apdu.Append(replacement.data(), replacement.size());
    return Exchange(apdu.data(), apdu.size()).sw;
}

void SocialSecurityCard::LoadFeatures() {
    if (featuresLoaded_) return;
    featuresLoaded_ = true;
    auto features = channel_.Features();
    if (auto it = features.find(FEATURE_VERIFY_PIN_DIRECT); it != features.end())
        verifyCode_ = it->second;
    if (auto it = features.find(FEATURE_MODIFY_PIN_DIRECT); it != features.end())
        modifyCode_ = it->second;
}

bool SocialSecurityCard::PinPadCanVerify() {
    LoadFeatures();
    return verifyCode_ != 0;
}

bool SocialSecurityCard::PinPadCanChange() {
    LoadFeatures();
    return modifyCode_ != 0;
}

namespace {

std::uint16_t ReaderStatusWord(const Bytes& answer) {
    if (answer.size() < 2) throw Failure(Status::CardUnresponsive);
    return static_cast<std::uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
}

}  // namespace

std::uint16_t SocialSecurityCard::PinPadVerify(int timeoutSeconds) {
    LoadFeatures();
    Bytes request = PinVerifyStructure(timeoutSeconds);
    return ReaderStatusWord(channel_.Control(verifyCode_, request.data(), request.size()));
}

std::uint16_t SocialSecurityCard::PinPadChange(int timeoutSeconds) {
    LoadFeatures();
    Bytes request = PinModifyStructure(timeoutSeconds);
    return ReaderStatusWord(channel_.Control(modifyCode_, request.data(), request.size()));
}

Bytes PinVerifyStructure(int timeoutSeconds) {
    Bytes s;
    s.push_back(Timeout(timeoutSeconds));  // bTimerOut
    s.push_back(Timeout(timeoutSeconds));  // bTimerOut2
    s.push_back(kFormatString);
    s.push_back(kPinBlockString);
    s.push_back(kPinLengthFormat);
    PutLe16(s, kPinDigits);  // wPINMaxExtraDigit
    s.push_back(kValidateWithKey);
    s.push_back(0x01);  // bNumberMessage
    PutLe16(s, kLanguageChinese);
    s.push_back(0x00);                      // bMsgIndex
    s.insert(s.end(), {0x00, 0x00, 0x00});  // bTeoPrologue
    const Bytes apdu = {0x00, 0x20, 0x00, 0x00, kPinBlockSize, 0xFF, 0xFF, 0xFF, 0xFF};
    PutLe32(s, static_cast<std::uint32_t>(apdu.size()));
    s.insert(s.end(), apdu.begin(), apdu.end());
    return s;
}

Bytes PinModifyStructure(int timeoutSeconds) {
    Bytes s;
    s.push_back(Timeout(timeoutSeconds));  // bTimerOut
    s.push_back(Timeout(timeoutSeconds));  // bTimerOut2
    s.push_back(kFormatString);
    s.push_back(kPinBlockString);
    s.push_back(kPinLengthFormat);
    s.push_back(0x00);           // bInsertionOffsetOld
    s.push_back(kPinBlockSize);  // bInsertionOffsetNew
    PutLe16(s, kPinDigits);
    s.push_back(0x03);  // bConfirmPIN: ask the current PIN and confirm the new one
    s.push_back(kValidateWithKey);
    s.push_back(0x03);  // bNumberMessage
    PutLe16(s, kLanguageChinese);
    s.insert(s.end(), {0x00, 0x01, 0x02});  // bMsgIndex1..3
    s.insert(s.end(), {0x00, 0x00, 0x00});  // bTeoPrologue
    Bytes apdu = {0x00, 0x24, 0x00, 0x00, 2 * kPinBlockSize};
    apdu.insert(apdu.end(), 2 * kPinBlockSize, 0xFF);
    PutLe32(s, static_cast<std::uint32_t>(apdu.size()));
    s.insert(s.end(), apdu.begin(), apdu.end());
    return s;
}

}  // namespace dcr
