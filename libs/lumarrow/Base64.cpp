#include "Base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define LUMARROW_BASE64_AVX2 1
#endif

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

#if LUMARROW_BASE64_AVX2
// 24 input bytes to 32 characters per step, 12 in each 128-bit lane: the
// bytes of every group of three are spread over four, the four 6-bit values
// moved into place with two multiplies, and each value turned into its
// character by adding the offset of its range. Stops while at least 28 bytes
// are left to read (the second load reads 16 from 12 on); returns the input
// bytes done.
__attribute__((target("avx2"))) std::size_t EncodeAvx2(const unsigned char* data, std::size_t size,
                                                       char* out) {
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i maskHigh = _mm256_set1_epi32(0x0fc0fc00);
    const __m256i shiftHigh = _mm256_set1_epi32(0x04000040);
    const __m256i maskLow = _mm256_set1_epi32(0x003f03f0);
    const __m256i shiftLow = _mm256_set1_epi32(0x01000010);
    // By range: 0-25 'A', 26-51 'a', 52-61 '0', 62 '+', 63 '/'.
    const __m256i offsets =
        _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,  //
                         'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    std::size_t i = 0;
    for (; i + 28 <= size; i += 24) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 12));
        __m256i in = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
        in = _mm256_shuffle_epi8(in, spread);
        const __m256i upper = _mm256_mulhi_epu16(_mm256_and_si256(in, maskHigh), shiftHigh);
        const __m256i lower = _mm256_mullo_epi16(_mm256_and_si256(in, maskLow), shiftLow);
        const __m256i values = _mm256_or_si256(upper, lower);
        // 0 for 0-51, 1-12 for 52-63; 13 for 0-25.
        __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
        const __m256i letters = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
        range = _mm256_or_si256(range, _mm256_and_si256(letters, _mm256_set1_epi8(13)));
        const __m256i text = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i / 3 * 4), text);
    }
    return i;
}

bool HaveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

}  // namespace

std::size_t EncodeBase64(const unsigned char* data, std::size_t size, char* out) {
    const std::uint16_t* pairs = Pairs().pairs.data();
    std::size_t i = 0;
#if LUMARROW_BASE64_AVX2
    if (size >= 28 && HaveAvx2()) i = EncodeAvx2(data, size, out);
#endif
    char* o = out + i / 3 * 4;
    // Six input bytes per step: one 8-byte load where it is safe.
    for (; i + 8 <= size; i += 6) {
        std::uint64_t w;
        std::memcpy(&w, data + i, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        w = __builtin_bswap64(w);  // bytes in reading order from the top
#endif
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
