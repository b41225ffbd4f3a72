// Base64 (RFC 4648, with padding) into caller-owned buffers, so that the video
// path encodes every frame into the same memory.
#pragma once

#include <cstddef>
#include <string>

namespace lumarrow {

// Characters that EncodeBase64 writes for `size` input bytes (no terminator).
constexpr std::size_t Base64Length(std::size_t size) { return (size + 2) / 3 * 4; }

// Writes Base64Length(size) characters to `out`; returns that count.
std::size_t EncodeBase64(const unsigned char* data, std::size_t size, char* out);

// Replaces `out` with the Base64 text of the bytes; keeps its capacity.
void EncodeBase64(const unsigned char* data, std::size_t size, std::string& out);

}  // namespace lumarrow
