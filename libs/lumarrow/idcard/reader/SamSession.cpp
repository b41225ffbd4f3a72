/*
 * Drives the security module over a byte link. Exchange sends one request, clearing stale input
 * first, and classifies what comes back. Transact and its callers use it for the status and id
 * queries, which are asked again once when an answer is garbled. ReadCard runs rounds of find,
 * select and read until a Round is finished or the read's deadline passes. The Round's bit set
 * lets each kind of retry happen at most once, so one read has at most four rounds. ParseCardData
 * then splits the read answer into text and photo.
 */
#include "idcard/reader/SamSession.h"

#include <cstdio>

namespace lumarrow {
namespace {

// For example, 0x9F gives "0x9F"; eight bytes hold the four characters and the terminator.
std::string Hex(std::uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

// A null `why` means the caller does not want the text, so it is dropped.
void Tell(std::string* why, std::string text) {
    if (why) *why = std::move(text);
}

// The caller must make sure that `at + 1` is in range. For example, 01 00 gives 256.
std::uint16_t BigEndian(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// Every command other than find and select, including both read commands, is named "read card".
std::string StepName(sam::Command command) {
    if (command.cmd == sam::kFindCard.cmd && command.para == sam::kFindCard.para)
        return "find card";
    if (command.cmd == sam::kSelectCard.cmd && command.para == sam::kSelectCard.para)
        return "select card";
    return "read card";
}

// Why a round of find, select and read starts again; each at most once per read.
enum Retry : unsigned {
    // These are bit flags that are ORed into Round::retriesUsed, so each kind is spent separately.
    kRetryGarbled = 1,    // a garbled answer, or the module got a garbled request
    kRetryTransient = 2,  // a transient authentication failure
    kRetryCardMoved = 4,  // a select or read that failed for a card in the field
};

}  // namespace

// A status outside the table is shown in hex, for example "status 0x55".
std::string DescribeStatus(std::uint8_t sw3) {
    switch (sw3) {
        case sam::kOk:
            return "success";
        case sam::kFound:
            return "card found";
        case sam::kNoContent:
            return "the card holds nothing for this item";
        case sam::kChecksumError:
            return "the module received a wrong checksum";
        case sam::kLengthError:
            return "the module received a wrong length";
        case sam::kCommandError:
            return "the module refused the command";
        case sam::kNotPermitted:
            return "the module does not permit the operation";
        case sam::kUnknownError:
            return "the module reports an unknown error";
        case sam::kCardAuthenticationFailed:
            return "the card did not authenticate the module";
        case sam::kModuleAuthenticationFailed:
            return "the module did not authenticate the card";
        case sam::kVerificationFailed:
            return "the card's information failed verification";
        case sam::kLengthOfInformation:
            return "the card's information has a wrong length";
        case sam::kWrongCard:
            return "not an identity card the module knows";
        case sam::kReadFailed:
            return "reading the card failed";
        case sam::kRandomNumberFailed:
            return "the card gave no random number";
        case sam::kSelfCheckFailed:
            return "the module failed its self-check";
        case sam::kNotAuthorised:
            return "the module is not authorised";
        case sam::kNoCard:
            return "no card";
        case sam::kSelectFailed:
            return "selecting the card failed";
        default:
            return "status " + Hex(sw3);
    }
}

bool ParseCardData(const std::vector<std::uint8_t>& data, RawCard& card, std::string* why) {
    // Two big-endian length words, then the text and the photo.
    if (data.size() < 4) {
        Tell(why, "read card: the answer has no lengths");
        return false;
    }
    const std::size_t textSize = BigEndian(data, 0), photoSize = BigEndian(data, 2);
    // Only a 256-byte text with a 1024-byte photo, or with no photo, is accepted. For example, 01
    // 00 04 00 needs at least 1284 bytes: the text is bytes 4 to 259 and the photo bytes 260 to
    // 1283. Any bytes beyond that are ignored, and on failure `card` is left untouched.
    if (textSize != 256 || (photoSize != 1024 && photoSize != 0) ||
        data.size() < 4 + textSize + photoSize) {
        Tell(why, "read card: unexpected lengths (text " + std::to_string(textSize) + ", photo " +
                      std::to_string(photoSize) + ", " + std::to_string(data.size()) + " bytes)");
        return false;
    }
    card.text.assign(data.begin() + 4, data.begin() + 4 + static_cast<long>(textSize));
    card.photo.assign(data.begin() + 4 + static_cast<long>(textSize),
                      data.begin() + 4 + static_cast<long>(textSize + photoSize));
    return true;
}

SamSession::Step SamSession::Exchange(sam::Command command, int timeoutMs, std::int64_t deadlineMs,
                                      sam::Answer& answer) {
    // An answer that came too late for the last request must not pass for
    // the answer to this one.
    link_.Discard();
    const std::vector<std::uint8_t> request = sam::Request(command);
    if (!link_.Write(request.data(), request.size())) return Step::kLinkLost;
    // The effective deadline is the earlier of this command's time-out and a positive
    // `deadlineMs`, while 0 means the time-out alone. For example, with now at 1000, timeoutMs at
    // 500 and deadlineMs at 1300, the deadline is 1300.
    std::int64_t deadline = clock_.NowMs() + timeoutMs;
    if (deadlineMs > 0 && deadlineMs < deadline) deadline = deadlineMs;
    switch (sam::ReadAnswer(link_, clock_, deadline, answer)) {
        case sam::Receive::kAnswer:
            // These statuses mean the module received our request damaged, so they count as
            // garbled just like a bad checksum on the answer.
            if (answer.sw3 == sam::kChecksumError || answer.sw3 == sam::kLengthError)
                return Step::kGarbled;
            return Step::kAnswer;
        case sam::Receive::kBadFrame:
            return Step::kGarbled;
        case sam::Receive::kTimeout:
            return Step::kTimeout;
        case sam::Receive::kLinkFailed:
            break;
    }
    return Step::kLinkLost;
}

SamOutcome SamSession::Transact(sam::Command command, int timeoutMs, sam::Answer& answer,
                                std::string* why) {
    // Status and id change nothing on the card: a garbled answer is asked
    // for once more.
    for (int attempt = 1;; ++attempt) {
        switch (Exchange(command, timeoutMs, 0, answer)) {
            case Step::kAnswer:
                return SamOutcome::kOk;
            case Step::kLinkLost:
                Tell(why, "the port failed");
                return SamOutcome::kLinkLost;
            case Step::kTimeout:
                Tell(why, "no answer to command " + Hex(command.cmd) + " " + Hex(command.para) +
                              " within " + std::to_string(timeoutMs) + " ms");
                return SamOutcome::kNoAnswer;
            case Step::kGarbled:
                // The first garbled answer breaks out of the switch and the loop sends the request
                // again; a second one gives up with kNoAnswer. Every other step returns on the
                // first attempt.
                if (attempt >= 2) {
                    Tell(why, "garbled answers to command " + Hex(command.cmd));
                    return SamOutcome::kNoAnswer;
                }
                break;
        }
    }
}

SamOutcome SamSession::CheckStatus(std::string* why, int timeoutMs) {
    sam::Answer answer;
    SamOutcome outcome =
        Transact(sam::kModuleStatus, timeoutMs > 0 ? timeoutMs : timeouts_.statusMs, answer, why);
    if (outcome != SamOutcome::kOk) return outcome;
    if (answer.sw3 == sam::kOk) return SamOutcome::kOk;
    Tell(why, DescribeStatus(answer.sw3));
    return SamOutcome::kFailed;
}

SamOutcome SamSession::ModuleId(std::string& id, std::string* why) {
    sam::Answer answer;
    SamOutcome outcome = Transact(sam::kModuleId, timeouts_.statusMs, answer, why);
    if (outcome != SamOutcome::kOk) return outcome;
    if (answer.sw3 != sam::kOk) {
        Tell(why, DescribeStatus(answer.sw3));
        return SamOutcome::kFailed;
    }
    // Each data byte becomes two upper-case hex digits, so 05 A1 gives "05A1". On a failure `id`
    // keeps its old value.
    id.clear();
    for (std::uint8_t byte : answer.data) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", byte);
        id += digits;
    }
    return SamOutcome::kOk;
}

// Holds the state that one ReadCard carries across its rounds. `why` keeps the last reason,
// including a pending retry's text, so that a deadline message can say what was being retried.
struct SamSession::Round {
    std::int64_t deadlineMs = 0;
    unsigned retriesUsed = 0;
    bool sawCard = false;  // a find, select or read answered for a card in the field
    bool done = false;
    SamOutcome outcome = SamOutcome::kFailed;
    std::string why;
    std::string retriedFor;  // what the last retry was for

    void Finish(SamOutcome result, std::string text) {
        done = true;
        outcome = result;
        why = std::move(text);
    }
    // Starts again from the find when this kind of retry is still unused.
    void RetryOrFail(Retry kind, std::string text) {
        // When this kind of retry was already used, the round finishes as failed. Otherwise the
        // bit is set and `done` stays false, so ReadCard's loop starts a new round from the find.
        if (retriesUsed & kind) return Finish(SamOutcome::kFailed, std::move(text));
        retriesUsed |= kind;
        retriedFor = text;
        why = std::move(text);
    }
};

// Returns true only when an answer arrived that is not a transient authentication failure, and the
// caller then judges its SW3. On false the round has either been finished or marked for a retry.
bool SamSession::CardStep(Round& round, sam::Command command, int timeoutMs, sam::Answer& answer) {
    const std::string name = StepName(command);
    switch (Exchange(command, timeoutMs, round.deadlineMs, answer)) {
        case Step::kAnswer:
            if (sam::IsTransientAuthentication(answer.sw3)) {
                round.RetryOrFail(kRetryTransient, name + ": " + DescribeStatus(answer.sw3));
                return false;
            }
            return true;
        case Step::kGarbled:
            round.RetryOrFail(kRetryGarbled, name + ": garbled answers");
            return false;
        case Step::kTimeout:
            // No second round after a time-out: a slow module must not hold
            // the read twice as long.
            round.Finish(SamOutcome::kNoAnswer,
                         name + ": no answer within " + std::to_string(timeoutMs) + " ms");
            return false;
        case Step::kLinkLost:
            round.Finish(SamOutcome::kLinkLost, name + ": the port failed");
            return false;
    }
    return false;
}

void SamSession::ReadRound(Round& round, RawCard& card) {
    sam::Answer answer;
    if (!CardStep(round, sam::kFindCard, timeouts_.findMs, answer)) return;
    // 9F: a card came into the field. 80: none new; a card already read may
    // still be there, which the select tells.
    const bool found = answer.sw3 == sam::kFound;
    if (!found && answer.sw3 != sam::kNoCard)
        return round.Finish(SamOutcome::kFailed, "find card: " + DescribeStatus(answer.sw3));
    // A 80 does not clear `sawCard`, so a card seen in an earlier round stays recorded.
    round.sawCard |= found;

    if (!CardStep(round, sam::kSelectCard, timeouts_.selectMs, answer)) return;
    if (answer.sw3 == sam::kSelectFailed || answer.sw3 == sam::kNoCard) {
        // A 80 from the find followed by a failed select is the normal empty reader.
        if (!found) return round.Finish(SamOutcome::kNoCard, "no card");
        // Found but not selected: the card moved, or another one came.
        return round.RetryOrFail(kRetryCardMoved, "select card: " + DescribeStatus(answer.sw3) +
                                                      " for the card just found");
    }
    if (answer.sw3 != sam::kOk)
        return round.Finish(SamOutcome::kFailed, "select card: " + DescribeStatus(answer.sw3));
    // A selected card is in the field even when the find said 80, for example a card that was
    // already read and is still lying there.
    round.sawCard = true;

    if (!CardStep(round, sam::kReadTextAndPhoto, timeouts_.readMs, answer)) return;
    // A read that fails for a card that was just selected points to a card being moved, so it gets
    // the card-moved retry if that is still unused.
    if (answer.sw3 == sam::kReadFailed || answer.sw3 == sam::kNoCard)
        return round.RetryOrFail(kRetryCardMoved, "read card: " + DescribeStatus(answer.sw3) +
                                                      " for a card in the field");
    if (answer.sw3 != sam::kOk)
        return round.Finish(SamOutcome::kFailed, "read card: " + DescribeStatus(answer.sw3));
    std::string why;
    if (!ParseCardData(answer.data, card, &why)) return round.Finish(SamOutcome::kFailed, why);
    round.Finish(SamOutcome::kOk, "");
}

SamOutcome SamSession::ReadCard(RawCard& card, std::string* why, std::int64_t deadlineMs) {
    Round round;
    // A positive caller deadline is used as given; otherwise the read gets budgetMs from now.
    round.deadlineMs = deadlineMs > 0 ? deadlineMs : clock_.NowMs() + timeouts_.budgetMs;
    // The card is cleared first, so a failed read never returns an earlier card.
    card = RawCard();
    while (!round.done) {
        // The deadline is checked before each round, so a retry that is already set up is not
        // started once the time is up.
        if (clock_.NowMs() >= round.deadlineMs) {
            round.Finish(
                SamOutcome::kNoAnswer,
                round.why + " (the read's " + std::to_string(timeouts_.budgetMs) + " ms are up)");
            break;
        }
        ReadRound(round, card);
    }
    // A card seen in the field that then was not there: another card, or
    // one lifted half-way; the clerk must be told, not just given no card.
    if (round.outcome == SamOutcome::kNoCard && round.sawCard)
        round.Finish(SamOutcome::kFailed, round.retriedFor.empty()
                                              ? "the card left the field during the read"
                                              : round.retriedFor + ", then no card in the field");
    // Any outcome other than kOk hands back an empty card.
    if (round.outcome != SamOutcome::kOk) card = RawCard();
    Tell(why, round.why);
    return round.outcome;
}

}  // namespace lumarrow
