#include "idcard/reader/CardText.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "torvane/common/Nations.h"

namespace lumarrow {
namespace {

// Byte offset and width of a field in the block.
struct Span {
    std::size_t offset, size;
};

// The resident card; the Hong Kong, Macao and Taiwan permit shares these
// places (its nation field is reserved, and it adds a pass number and an
// issue count inside the resident card's reserved part).
constexpr Span kName{0, 30}, kSex{30, 2}, kNation{32, 4}, kBirth{36, 16}, kAddress{52, 70},
    kNumber{122, 36}, kDepartment{158, 30}, kValidFrom{188, 16}, kValidTo{204, 16},
    kPassNumber{220, 18}, kIssueCount{238, 4};
// The card-type mark, blank on a resident card.
constexpr Span kTypeMark{248, 2};
// The permanent-residence card for foreigners.
constexpr Span kForeignEnglishName{0, 120}, kForeignSex{120, 2}, kForeignNumber{122, 30},
    kForeignNationality{152, 6}, kForeignChineseName{158, 30}, kForeignValidFrom{188, 16},
    kForeignValidTo{204, 16}, kForeignBirth{220, 16}, kForeignAuthority{240, 8};
// The permanent-residence card for foreigners of 2023: the English name in
// two parts (characters 1-35 and 36-46).
constexpr Span k2023ChineseName{0, 30}, k2023Sex{30, 2}, k2023Renewals{32, 4}, k2023Birth{36, 16},
    k2023EnglishName{52, 70}, k2023Number{122, 36}, k2023ValidFrom{188, 16}, k2023ValidTo{204, 16},
    k2023EnglishNameMore{220, 22}, k2023Nationality{242, 6};

void AppendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::string Field(const std::uint8_t* text, Span span) {
    return Ucs2Field(text + span.offset, span.size);
}

bool AllDigits(const std::string& text, std::size_t count) {
    return text.size() == count &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYYMMDD" as "YYYY<sep>MM<sep>DD"; anything else as it is.
std::string DateText(const std::string& date, char separator) {
    if (!AllDigits(date, 8)) return date;
    return date.substr(0, 4) + separator + date.substr(4, 2) + separator + date.substr(6, 2);
}

std::string TermText(const std::string& from, const std::string& to) {
    if (from.empty() && to.empty()) return "";
    return DateText(from, '.') + "-" + DateText(to, '.');
}

}  // namespace

std::string Ucs2Field(const std::uint8_t* bytes, std::size_t size) {
    std::string out;
    std::size_t end = size / 2;
    auto unit = [bytes](std::size_t i) {
        return unsigned{bytes[2 * i]} | unsigned{bytes[2 * i + 1]} << 8;
    };
    std::size_t begin = 0;
    while (begin < end && (unit(begin) == 0x20 || unit(begin) == 0)) ++begin;
    while (end > begin && (unit(end - 1) == 0x20 || unit(end - 1) == 0)) --end;
    for (std::size_t i = begin; i < end; ++i) {
        const unsigned code = unit(i);
        // A lone surrogate half has no character of its own.
        AppendUtf8(out, code >= 0xD800 && code <= 0xDFFF ? 0xFFFD : code);
    }
    return out;
}

std::string SexName(const std::string& code) {
    if (code == "1") return "男";
    if (code == "2") return "女";
    if (code == "0") return "未知";
    if (code == "9") return "未说明";
    return code;
}

std::string NationName(const std::string& code) {
    if (!AllDigits(code, 2)) return code;
    const char* name = common::NationName(std::atoi(code.c_str()));
    return name ? name : code;
}

namespace {

// A foreigner's card has no address: the name field carries the Chinese name
// and the address field the English one; without a Chinese name, the name
// field carries the English one and the address field nothing.
void UseNames(CardFields& card, const std::string& chinese) {
    card.name = chinese.empty() ? card.englishName : chinese;
    card.address = chinese.empty() ? "" : card.englishName;
}

// The 2017 card: English name (120 bytes) first, the Chinese one optional.
CardFields ParseForeign2017(const std::uint8_t* text) {
    CardFields card;
    card.kind = CardKind::kForeignResident;
    const std::string chinese = Field(text, kForeignChineseName);
    card.englishName = Field(text, kForeignEnglishName);
    UseNames(card, chinese);
    card.sex = SexName(Field(text, kForeignSex));
    card.nation = Field(text, kForeignNationality);
    card.birth = DateText(Field(text, kForeignBirth), '-');
    card.number = Field(text, kForeignNumber);
    card.department = Field(text, kForeignAuthority);
    card.term = TermText(Field(text, kForeignValidFrom), Field(text, kForeignValidTo));
    return card;
}

// The 2023 card: the resident card's places for name, sex and birth; the
// renewal count where the nation was, the English name where the address
// was, the nationality near the end; no issuing authority.
CardFields ParseForeign2023(const std::uint8_t* text) {
    CardFields card;
    card.kind = CardKind::kForeignResident2023;
    const std::string chinese = Field(text, k2023ChineseName);
    // One name of 46 characters in two places: a blank at the seam is part
    // of the name.
    std::vector<std::uint8_t> english(text + k2023EnglishName.offset,
                                      text + k2023EnglishName.offset + k2023EnglishName.size);
    english.insert(english.end(), text + k2023EnglishNameMore.offset,
                   text + k2023EnglishNameMore.offset + k2023EnglishNameMore.size);
    card.englishName = Ucs2Field(english.data(), english.size());
    UseNames(card, chinese);
    card.sex = SexName(Field(text, k2023Sex));
    card.renewals = Field(text, k2023Renewals);
    card.nation = Field(text, k2023Nationality);
    card.birth = DateText(Field(text, k2023Birth), '-');
    card.number = Field(text, k2023Number);
    card.term = TermText(Field(text, k2023ValidFrom), Field(text, k2023ValidTo));
    return card;
}

}  // namespace

CardFields ParseCardText(const std::uint8_t* text) {
    const std::string mark = Field(text, kTypeMark);
    if (mark == "I") return ParseForeign2017(text);
    if (mark == "Y") return ParseForeign2023(text);
    CardFields card;
    card.kind = mark == "J" ? CardKind::kHongKongMacaoTaiwan : CardKind::kResident;
    card.name = Field(text, kName);
    card.sex = SexName(Field(text, kSex));
    if (card.kind == CardKind::kResident) card.nation = NationName(Field(text, kNation));
    card.birth = DateText(Field(text, kBirth), '-');
    card.address = Field(text, kAddress);
    card.number = Field(text, kNumber);
    card.department = Field(text, kDepartment);
    card.term = TermText(Field(text, kValidFrom), Field(text, kValidTo));
    if (card.kind == CardKind::kHongKongMacaoTaiwan) {
        card.passNumber = Field(text, kPassNumber);
        card.issueCount = Field(text, kIssueCount);
    }
    return card;
}

}  // namespace lumarrow
