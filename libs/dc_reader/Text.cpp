/*
 * Turns card bytes and library texts into CP936 strings that fit a fixed buffer without splitting
 * a double-byte character. CleanCardText filters and cuts a card field, CutCp936 only cuts, and
 * WriteResult cuts to one byte less than the buffer so the terminating zero always fits.
 */
#include "Text.h"

#include <cstring>

namespace dcr {
namespace {

bool IsLead(std::uint8_t byte) { return byte >= 0x81 && byte <= 0xFE; }
bool IsTrail(std::uint8_t byte) { return byte >= 0x40 && byte <= 0xFE && byte != 0x7F; }

}  // namespace

std::string CutCp936(const std::string& text, std::size_t maxBytes) {
    std::size_t end = 0;
    while (end < text.size()) {
        // A lead byte in the last position counts as one byte, so a text ending in a lone lead
        // byte is kept whole.
        std::size_t width =
            IsLead(static_cast<std::uint8_t>(text[end])) && end + 1 < text.size() ? 2 : 1;
        if (end + width > maxBytes) break;
        end += width;
    }
    return text.substr(0, end);
}

std::string CleanCardText(const std::uint8_t* data, std::size_t size, std::size_t maxBytes) {
    // Only trailing padding is stripped, so zeros or spaces inside the field survive, with zeros
    // then becoming '?'.
    while (size > 0 &&
           (data[size - 1] == 0x00 || data[size - 1] == 0xFF || data[size - 1] == ' ')) {
        --size;
    }
    std::string text;
    for (std::size_t i = 0; i < size;) {
        std::uint8_t byte = data[i];
        // A pair is kept only when its second byte is a valid trail; otherwise the lead byte alone
        // falls through and becomes '?'.
        if (IsLead(byte) && i + 1 < size && IsTrail(data[i + 1])) {
            if (text.size() + 2 > maxBytes) break;
            text.push_back(static_cast<char>(byte));
            text.push_back(static_cast<char>(data[i + 1]));
            i += 2;
            continue;
        }
        if (text.size() + 1 > maxBytes) break;
        if (byte == '|')
            text.push_back('/');
        else if (byte < 0x20 || byte >= 0x7F)
            text.push_back('?');
        else
            text.push_back(static_cast<char>(byte));
        ++i;
    }
    return text;
}

void WriteResult(char* buffer, const std::string& text) {
    std::string cut = CutCp936(text, kResultBufferSize - 1);
    std::memcpy(buffer, cut.data(), cut.size());
    buffer[cut.size()] = '\0';
}

}  // namespace dcr
