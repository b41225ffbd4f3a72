// CP936 text helpers for what goes into the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "torvane/devices/DcReader.h"

namespace dcr {

// A card text field as a clean CP936 string: trailing padding (0x00, 0xFF,
// spaces) removed, control bytes and bytes that are not CP936 turned into '?',
// an ASCII '|' into '/', cut at a character boundary to at most `maxBytes`.
std::string CleanCardText(const std::uint8_t* data, std::size_t size, std::size_t maxBytes);

// The longest prefix of `text` of at most `maxBytes` bytes that does not end
// in the middle of a double-byte character.
std::string CutCp936(const std::string& text, std::size_t maxBytes);

// Copies `text` into a 260-byte buffer: at most 259 bytes (cut at a character
// boundary) and a terminating zero.
void WriteResult(char* buffer, const std::string& text);

constexpr std::size_t kResultBufferSize = DC_READER_BUFFER_SIZE;

}  // namespace dcr
