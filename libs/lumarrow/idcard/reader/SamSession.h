// One conversation with a reader's security module over a byte link: the
// module's status and id, and reading the card on the reader (find, select,
// read). Every step has its own time-out and one read has a deadline for the
// whole of it, both on the injected clock.
//
// Nothing is kept between reads: every read asks the module, and answers only
// with what the card on the reader gave just now.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "idcard/reader/SamFrames.h"
#include "idcard/reader/SerialLink.h"

namespace lumarrow {

// The public readers' own waits (YinanSoft's SerialReader for Android: 100 ms
// for find and select, 300 ms for the module id, 2000 ms for text and photo)
// with room for a USB bridge's latency and for the slowest rate: text and
// photo are 1295 bytes, 1.35 s at 9600 baud.
struct SamTimeouts {
    int statusMs = 500;
    int findMs = 500;
    int selectMs = 500;
    int readMs = 3500;
    // One whole read (the status, the steps and their retries) whatever the
    // module does.
    int budgetMs = 6000;
};

// What the module read off a card.
struct RawCard {
    std::vector<std::uint8_t> text;   // 256 bytes
    std::vector<std::uint8_t> photo;  // 1024 compressed bytes; empty when the card gave none
};

enum class SamOutcome {
    kOk,        // the step succeeded (a card was read)
    kNoCard,    // no card on the reader
    kFailed,    // the module refused, or a card on the reader could not be read; see `why`
    kNoAnswer,  // no (readable) answer in time
    kLinkLost,  // the port failed: the reader was unplugged
};

class SamSession {
  public:
    SamSession(ByteLink& link, Clock& clock, SamTimeouts timeouts = {})
        : link_(link), clock_(clock), timeouts_(timeouts) {}

    // 11 FF: the module is ready.
    SamOutcome CheckStatus(std::string* why, int timeoutMs = 0);
    // 12 FF: the module's id, as hex digits.
    SamOutcome ModuleId(std::string& id, std::string* why);
    // 20 01, 20 02, 30 01 until `deadlineMs` (0: the budget from now). A
    // card already read stays in the field and is not found again (find
    // answers 80) but is still selected and read, as the public readers do
    // (YinanSoft's SerialReader sends select and read whatever the find
    // answered). A garbled answer, a transient authentication failure, or a
    // select or read that fails for a card in the field starts again from
    // the find, each once.
    SamOutcome ReadCard(RawCard& card, std::string* why, std::int64_t deadlineMs = 0);

  private:
    enum class Step { kAnswer, kGarbled, kTimeout, kLinkLost };
    struct Round;
    Step Exchange(sam::Command command, int timeoutMs, std::int64_t deadlineMs,
                  sam::Answer& answer);
    SamOutcome Transact(sam::Command command, int timeoutMs, sam::Answer& answer, std::string* why);
    void ReadRound(Round& round, RawCard& card);
    bool CardStep(Round& round, sam::Command command, int timeoutMs, sam::Answer& answer);

    ByteLink& link_;
    Clock& clock_;
    SamTimeouts timeouts_;
};

// What an SW3 status means, for messages.
std::string DescribeStatus(std::uint8_t sw3);

// Text and photo out of the data of a read's answer; false, with the reason,
// when the lengths are not a card's.
bool ParseCardData(const std::vector<std::uint8_t>& data, RawCard& card, std::string* why);

}  // namespace lumarrow
