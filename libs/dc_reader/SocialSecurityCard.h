// The social-security application on the card, in the layout described in
// README.md: the application is selected by its DF name, EF05 and EF06 are
// record files reached by short file identifier, one TLV record per field,
// and one PIN of 4 to 8 digits in a 4-byte BCD block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CardChannel.h"
#include "Secret.h"

namespace dcr {

constexpr std::uint8_t kCardInfoSfi = 0x05;  // EF05
constexpr std::uint8_t kHolderSfi = 0x06;    // EF06
constexpr std::size_t kPinBlockSize = 4;
constexpr std::size_t kPinMinDigits = 4;
constexpr std::size_t kPinMaxDigits = 8;

using PinBlock = SecretBytes<kPinBlockSize>;

// Packs 4 to 8 ASCII digits into the card's PIN block; throws PinFormat.
void MakePinBlock(const Pin& pin, PinBlock& block);

class SocialSecurityCard {
  public:
    explicit SocialSecurityCard(CardChannel& channel) : channel_(channel) {}

    // Throws NotSocialSecurityCard when the card has no such application.
    void SelectApplication();

    // The fields of EF05 / EF06, each a CP936 text, in the order of the layout.
    std::vector<std::string> ReadCardInformation();
    std::vector<std::string> ReadHolder();

    // The number of PIN tries left; throws PinBlocked.
    int PinTriesLeft();

    // The card's status word for VERIFY / CHANGE REFERENCE DATA with blocks
    // entered on this side.
    std::uint16_t Verify(const PinBlock& pin);
    std::uint16_t Change(const PinBlock& current, const PinBlock& replacement);

    // Whether the reader has a PIN pad that can do each operation, and the
    // operations themselves (the status word the reader reports).
    bool PinPadCanVerify();
    bool PinPadCanChange();
    std::uint16_t PinPadVerify(int timeoutSeconds);
    std::uint16_t PinPadChange(int timeoutSeconds);

  private:
    // Exchanges one APDU, following 61xx with GET RESPONSE and 6Cxx with a
    // repeat that carries the right Le. Throws CardUnresponsive when the card
    // still answers 61xx after 16 GET RESPONSE rounds, CardError when the
    // answer exceeds 4 KiB.
    Response Exchange(const std::uint8_t* apdu, std::size_t size);
    Bytes ReadRecord(std::uint8_t sfi, std::uint8_t number);
    void LoadFeatures();

    CardChannel& channel_;
    bool featuresLoaded_ = false;
    std::uint32_t verifyCode_ = 0;
    std::uint32_t modifyCode_ = 0;
};

// The PIN pad requests (PC/SC part 10 PIN_VERIFY_STRUCTURE and
// PIN_MODIFY_STRUCTURE, little-endian) for this card's PIN block.
Bytes PinVerifyStructure(int timeoutSeconds);
Bytes PinModifyStructure(int timeoutSeconds);

}  // namespace dcr
