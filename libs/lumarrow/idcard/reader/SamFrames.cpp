/*
 * Wraps a body in the frame layout and parses answers back out of a byte stream. Frame puts the
 * preamble, a two-byte big-endian length and an XOR checksum around a body. Request and
 * AnswerFrame build that body from a command or from status bytes. ReadAnswer collects chunks from
 * the link until a whole answer is there. It drops noise before a preamble, checks the length
 * bounds and the checksum, and stops at the deadline or on a port failure.
 */
#include "idcard/reader/SamFrames.h"

#include <algorithm>
#include <iterator>

namespace lumarrow::sam {
namespace {

std::vector<std::uint8_t> Frame(std::vector<std::uint8_t> body) {
    // body: everything between the length and the checksum.
    const std::size_t length = body.size() + 1;
    std::vector<std::uint8_t> frame(std::begin(kPreamble), std::end(kPreamble));
    frame.push_back(static_cast<std::uint8_t>(length >> 8));
    frame.push_back(static_cast<std::uint8_t>(length & 0xFF));
    frame.insert(frame.end(), body.begin(), body.end());
    // Computed before the checksum is appended, so it covers the length bytes and the body only.
    frame.push_back(Xor(frame.data() + kPreambleSize, frame.size() - kPreambleSize));
    return frame;
}

// Where a preamble starts in `bytes`, or where a partial one at the end
// starts (so that it is kept for the next read), or the end.
std::size_t PreambleStart(const std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Near the end only the bytes that are left are compared against the start of the
        // preamble, so a trailing AA AA counts as a possible preamble and is kept.
        const std::size_t n = std::min(kPreambleSize, bytes.size() - i);
        if (std::equal(bytes.begin() + static_cast<long>(i),
                       bytes.begin() + static_cast<long>(i + n), kPreamble))
            return i;
    }
    // With no match at all, the caller erases every byte.
    return bytes.size();
}

}  // namespace

std::uint8_t Xor(const std::uint8_t* bytes, std::size_t size) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < size; ++i) sum ^= bytes[i];
    return sum;
}

bool IsTransientAuthentication(std::uint8_t sw3) {
    return sw3 == kCardAuthenticationFailed || sw3 == kModuleAuthenticationFailed ||
           sw3 == kVerificationFailed || sw3 == kRandomNumberFailed;
}

std::vector<std::uint8_t> Request(Command command, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> body{command.cmd, command.para};
    body.insert(body.end(), data.begin(), data.end());
    return Frame(std::move(body));
}

std::vector<std::uint8_t> AnswerFrame(std::uint8_t sw3, const std::vector<std::uint8_t>& data,
                                      std::uint8_t sw1, std::uint8_t sw2) {
    std::vector<std::uint8_t> body{sw1, sw2, sw3};
    body.insert(body.end(), data.begin(), data.end());
    return Frame(std::move(body));
}

Receive ReadAnswer(ByteLink& link, Clock& clock, std::int64_t deadlineMs, Answer& answer) {
    constexpr std::size_t kHeader = kPreambleSize + 2;
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[512];
    for (;;) {
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(PreambleStart(bytes)));
        if (bytes.size() >= kHeader) {
            // Bytes 5 and 6 are the length bytes that follow the five-byte preamble.
            const std::size_t length = (std::size_t{bytes[5]} << 8) | bytes[6];
            // SW1 SW2 SW3 and the checksum at least. A length no answer has
            // means this was no preamble: look for the next one.
            if (length < 4 || length > kMaxAnswerLength) {
                // Dropping just one byte lets the search start again one position later, in case a
                // real preamble begins inside the false one.
                bytes.erase(bytes.begin());
                continue;
            }
            if (bytes.size() >= kHeader + length) {
                const std::uint8_t* body = bytes.data() + kHeader;
                // The length plus one bytes are the two length bytes and everything before the
                // checksum.
                const std::uint8_t expected = Xor(bytes.data() + kPreambleSize, length + 1);
                if (expected != body[length - 1]) return Receive::kBadFrame;
                answer.sw1 = body[0];
                answer.sw2 = body[1];
                answer.sw3 = body[2];
                // The data is whatever lies between the three status bytes and the checksum.
                answer.data.assign(body + 3, body + length - 1);
                return Receive::kAnswer;
            }
        }
        // Bytes already buffered are parsed before the deadline is checked, so an answer that is
        // complete in the buffer is still returned after the time runs out.
        const std::int64_t left = deadlineMs - clock.NowMs();
        if (left <= 0) return Receive::kTimeout;
        const long n = link.Read(chunk, sizeof chunk, static_cast<int>(left));
        // A negative count is taken as a failed port; any other count is appended and parsing
        // starts again.
        if (n < 0) return Receive::kLinkFailed;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

}  // namespace lumarrow::sam
