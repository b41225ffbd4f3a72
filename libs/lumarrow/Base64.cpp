#include "Base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace lumarrow {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value: three input bytes are two
// look-ups and one 4-byte store.
struct PairTable {
    std::array<std::uint16_t, 4096> pairs{};
    PairTable() {
        for (unsigned v = 0; v < 4096; ++v) {
            unsigned char two[2] = {static_cast<unsigned char>(kAlphabet[v >> 6]),
                                    static_cast<unsigned char>(kAlphabet[v & 63])};
            std::memcpy(&pairs[v], two, 2);
        }
    }
};

const PairTable& Pairs() {
    static const PairTable table;
    return table;
}

}  // namespace

std::size_t EncodeBase64(const unsigned char* data, std::size_t size, char* out) {
    const std::uint16_t* pairs = Pairs().pairs.data();
    char* o = out;
    std::size_t i = 0;
    // Six input bytes per step: one 8-byte load where it is safe.
    for (; i + 8 <= size; i += 6) {
        std::uint64_t w;
        std::memcpy(&w, data + i, 8);
        w = __builtin_bswap64(w);  // bytes in reading order from the top
        std::uint16_t q[4] = {pairs[(w >> 52) & 0xFFF], pairs[(w >> 40) & 0xFFF],
                              pairs[(w >> 28) & 0xFFF], pairs[(w >> 16) & 0xFFF]};
        std::memcpy(o, q, 8);
        o += 8;
    }
    for (; i + 3 <= size; i += 3) {
        std::uint32_t v =
            (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        std::uint16_t q[2] = {pairs[v >> 12], pairs[v & 0xFFF]};
        std::memcpy(o, q, 4);
        o += 4;
    }
    if (i < size) {
        std::uint32_t v = std::uint32_t{data[i]} << 16;
        if (i + 1 < size) v |= std::uint32_t{data[i + 1]} << 8;
        o[0] = kAlphabet[(v >> 18) & 63];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
        o[3] = '=';
        o += 4;
    }
    return static_cast<std::size_t>(o - out);
}

void EncodeBase64(const unsigned char* data, std::size_t size, std::string& out) {
    out.resize(Base64Length(size));
    EncodeBase64(data, size, out.data());
}

}  // namespace lumarrow
