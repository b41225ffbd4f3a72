#include "Text.h"

#include "torvane/common/Cp936.h"

namespace lumarrow {

bool IsUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        std::size_t more = 0;
        unsigned min = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1, min = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2, min = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3, min = 0x10000;
        } else {
            return false;
        }
        if (i + more >= text.size()) return false;
        unsigned code = lead & (0x3F >> more);
        for (std::size_t k = 1; k <= more; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            code = (code << 6) | (c & 0x3F);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += more + 1;
    }
    return true;
}

std::string ToProgramText(std::string_view text) {
    return IsUtf8(text) ? common::Utf8ToCp936(text) : std::string(text);
}

}  // namespace lumarrow
