// What the card logic needs of a reader: APDU exchange and the reader's
// escape (control) channel. PC/SC implements it for real; the unit tests
// implement it with a simulated card and PIN pad.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace dcr {

using Bytes = std::vector<std::uint8_t>;

struct Response {
    Bytes data;
    std::uint16_t sw = 0;
};

class CardChannel {
  public:
    virtual ~CardChannel() = default;
    // Sends one command APDU and returns the raw answer (data and status
    // word). Throws Failure when the reader or card fails.
    virtual Response Transmit(const std::uint8_t* apdu, std::size_t size) = 0;
    // The reader's PC/SC part 10 features: tag -> control code. Empty when
    // the reader has none or does not answer the request.
    virtual std::map<std::uint8_t, std::uint32_t> Features() = 0;
    // Sends a control request to the reader and returns its answer. Throws
    // Failure when the reader or card fails.
    virtual Bytes Control(std::uint32_t code, const std::uint8_t* in, std::size_t size) = 0;
};

}  // namespace dcr
