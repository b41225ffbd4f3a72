// The text block of an identity card as the reader's module hands it over:
// 256 bytes of UCS-2LE in fields of fixed width, padded with blanks. Four
// kinds of card share the block, told apart by a type mark at bytes 248-249:
// the resident identity card (no mark), the permanent-residence card for
// foreigners of 2017 ("I") and of 2023 ("Y"), and the residence permit for
// Hong Kong, Macao and Taiwan residents ("J"). The layouts are those of the
// public reader code that reads all four (t_idcardinfor, t_idforeigner and
// t_idforeigner2023 in PCSCGetData.h of Johann356/readinfo).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "CardRecord.h"

namespace lumarrow {

constexpr std::size_t kCardTextSize = 256;

enum class CardKind { kResident, kForeignResident, kForeignResident2023, kHongKongMacaoTaiwan };

// The fields as the card functions give them, UTF-8, blanks stripped; dates
// as "YYYY-MM-DD" and validity as "YYYY.MM.DD-YYYY.MM.DD" or
// "YYYY.MM.DD-长期".
struct CardFields : CardRecord {
    CardKind kind = CardKind::kResident;
    // Beyond the card functions' fields: the English name of the foreigners'
    // cards, the 2023 card's renewal count, the permit's pass number and
    // issue count.
    std::string englishName, renewals, passNumber, issueCount;
};

CardFields ParseCardText(const std::uint8_t* text);

// UCS-2LE to UTF-8 with the blanks (and NULs) at both ends removed.
std::string Ucs2Field(const std::uint8_t* bytes, std::size_t size);

// The names of the standard codes; an unknown code is given back as it is.
std::string SexName(const std::string& code);
std::string NationName(const std::string& code);

}  // namespace lumarrow
