// The security-module (SAM) frames of identity-card readers.
//
// A request: AA AA AA 96 69, two length bytes (big-endian, counting what
// follows them), command, parameter, data, checksum. An answer: the same
// preamble and length, the status bytes SW1 SW2 SW3, data, checksum. The
// checksum is the XOR of every byte after the preamble up to the checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "idcard/reader/SerialLink.h"

namespace lumarrow::sam {

constexpr std::uint8_t kPreamble[] = {0xAA, 0xAA, 0xAA, 0x96, 0x69};
constexpr std::size_t kPreambleSize = sizeof kPreamble;
// The longest answer accepted: text, photo and a fingerprint block with room.
constexpr std::size_t kMaxAnswerLength = 4096;

// Commands with their parameter.
struct Command {
    std::uint8_t cmd, para;
};
constexpr Command kResetModule{0x10, 0xFF};
constexpr Command kModuleStatus{0x11, 0xFF};
constexpr Command kModuleId{0x12, 0xFF};
constexpr Command kFindCard{0x20, 0x01};
constexpr Command kSelectCard{0x20, 0x02};
constexpr Command kReadTextAndPhoto{0x30, 0x01};
constexpr Command kReadWithFingerprint{0x30, 0x10};

// SW3, the module's own status: the public table of the module's protocol
// (for example "公安部身份证阅读器模块SAM通讯协议", the SAM_V protocol that reader
// makers publish; softs.im's "身份证阅读器通信协议" gives the same table).
enum Sw3 : std::uint8_t {
    kOk = 0x90,
    kFound = 0x9F,
    kNoContent = 0x91,
    kChecksumError = 0x10,
    kLengthError = 0x11,
    kCommandError = 0x21,
    kNotPermitted = 0x23,
    kUnknownError = 0x24,
    kCardAuthenticationFailed = 0x31,    // the card did not accept the module
    kModuleAuthenticationFailed = 0x32,  // the module did not accept the card
    kVerificationFailed = 0x33,
    kLengthOfInformation = 0x3F,
    kWrongCard = 0x40,
    kReadFailed = 0x41,
    kRandomNumberFailed = 0x47,
    kSelfCheckFailed = 0x60,
    kNotAuthorised = 0x66,
    kNoCard = 0x80,
    kSelectFailed = 0x81,
};

// Authentication between card and module that failed on the way (a card
// moved in the field, a weak contact): worth one more try from the find.
bool IsTransientAuthentication(std::uint8_t sw3);

std::vector<std::uint8_t> Request(Command command, const std::vector<std::uint8_t>& data = {});

// The XOR of `size` bytes.
std::uint8_t Xor(const std::uint8_t* bytes, std::size_t size);

struct Answer {
    std::uint8_t sw1 = 0, sw2 = 0, sw3 = 0;
    std::vector<std::uint8_t> data;
};

// A complete answer frame made from its parts (the fake reader's side).
std::vector<std::uint8_t> AnswerFrame(std::uint8_t sw3, const std::vector<std::uint8_t>& data = {},
                                      std::uint8_t sw1 = 0, std::uint8_t sw2 = 0);

enum class Receive {
    kAnswer,      // a whole answer with a good checksum
    kBadFrame,    // a frame with a wrong checksum
    kTimeout,     // no whole answer in time
    kLinkFailed,  // the port failed (unplugged)
};

// Reads one answer: bytes before a preamble (noise) are skipped, and so is a
// preamble with a length no answer has; the answer may arrive in any number
// of pieces. Waits until `deadlineMs` on `clock`.
Receive ReadAnswer(ByteLink& link, Clock& clock, std::int64_t deadlineMs, Answer& answer);

}  // namespace lumarrow::sam
