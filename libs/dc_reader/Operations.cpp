#include "Operations.h"

#include "SocialSecurityCard.h"
#include "Status.h"
#include "torvane/common/Cp936.h"

namespace dcr {
namespace {

std::string Join(const std::vector<std::string>& fields) {
    std::string text;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) text += '|';
        text += fields[i];
    }
    return text;
}

// Turns the status word of a PIN command (from the card or a PIN pad) into
// success or a failure.
void CheckPinStatus(std::uint16_t sw) {
    if (sw == 0x9000) return;
    if ((sw & 0xFFF0) == 0x63C0) {
        unsigned tries = sw & 0x0F;
        if (tries == 0) throw Failure(Status::PinBlocked, sw);
        throw Failure(Status::WrongPin, tries);
    }
    switch (sw) {
        case 0x6983:
        case 0x6984:
            throw Failure(Status::PinBlocked, sw);
        case 0x6400:  // PIN pad: time-out
            throw Failure(Status::PinTimeout, sw);
        case 0x6401:  // PIN pad: cancelled
            throw Failure(Status::Cancelled, sw);
        case 0x6402:  // PIN pad: the two new PINs differ
            throw Failure(Status::PinMismatch, sw);
        case 0x6403:  // PIN pad: wrong length
        case 0x6A80:  // card: wrong data
            throw Failure(Status::PinFormat, sw);
        default:
            throw Failure(Status::CardError, sw);
    }
}

}  // namespace

std::string ReadCardInformation(CardChannel& channel) {
    SocialSecurityCard card(channel);
    card.SelectApplication();
    return Join(card.ReadCardInformation());
}

std::string ReadHolder(CardChannel& channel) {
    SocialSecurityCard card(channel);
    card.SelectApplication();
    return Join(card.ReadHolder());
}

std::string VerifyPin(CardChannel& channel, const PinOptions& options) {
    SocialSecurityCard card(channel);
    card.SelectApplication();
    int tries = card.PinTriesLeft();
    if (options.usePinPad && card.PinPadCanVerify()) {
        CheckPinStatus(card.PinPadVerify(options.timeoutSeconds));
    } else {
        auto prompt = options.makePrompt();
        Pin pin;
        prompt->AskCurrent(tries, pin);
        PinBlock block;
        MakePinBlock(pin, block);
        pin.Clear();
        CheckPinStatus(card.Verify(block));
    }
    return common::Utf8ToCp936("PIN校验成功");
}

std::string ChangePin(CardChannel& channel, const PinOptions& options) {
    SocialSecurityCard card(channel);
    card.SelectApplication();
    int tries = card.PinTriesLeft();
    if (options.usePinPad && card.PinPadCanChange()) {
        CheckPinStatus(card.PinPadChange(options.timeoutSeconds));
    } else {
        auto prompt = options.makePrompt();
        PinBlock current;
        {
            Pin pin;
            prompt->AskCurrent(tries, pin);
            MakePinBlock(pin, current);
        }
        // The current PIN is checked before a new one is asked for, so that a
        // mistyped PIN is reported at once.
        CheckPinStatus(card.Verify(current));
        PinBlock replacement;
        {
            Pin pin;
            prompt->AskNew(pin);
            MakePinBlock(pin, replacement);
        }
        CheckPinStatus(card.Change(current, replacement));
    }
    return common::Utf8ToCp936("PIN修改成功");
}

}  // namespace dcr
