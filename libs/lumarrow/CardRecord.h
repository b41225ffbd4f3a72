// The fields of an identity card as the card functions give them: the one
// record of the card read from a reader, of the sample card of devices.ini
// and of the card's pictures.
#pragma once

#include <string>

namespace lumarrow {

struct CardRecord {
    std::string name, sex, nation, birth, address, number, department, term;
};

// One field of the record.
using CardField = std::string CardRecord::*;

// Every field with its key in devices.ini [idcard], in the order of the card
// functions (KqGetIDName ... KqGetIDTermDay).
struct NamedCardField {
    const char* key;
    CardField field;
};
inline constexpr NamedCardField kCardFields[] = {
    {"name", &CardRecord::name},
    {"sex", &CardRecord::sex},
    {"nation", &CardRecord::nation},
    {"birth", &CardRecord::birth},
    {"address", &CardRecord::address},
    {"number", &CardRecord::number},
    {"department", &CardRecord::department},
    {"term", &CardRecord::term},
};

}  // namespace lumarrow
