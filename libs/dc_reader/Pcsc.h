// The PC/SC side: a resource-manager context, the search for the first reader
// with a card, and a connected card.
#pragma once

#include <PCSC/winscard.h>

#include <chrono>
#include <string>

#include "CardChannel.h"

namespace dcr {

// Maps a PC/SC return value to a failure status.
[[noreturn]] void ThrowPcsc(LONG rv);

class PcscContext {
  public:
    PcscContext();
    ~PcscContext();
    PcscContext(const PcscContext&) = delete;
    PcscContext& operator=(const PcscContext&) = delete;

    SCARDCONTEXT handle() const { return context_; }

    // The first reader (in the resource manager's order) that holds a card,
    // waiting up to `wait` for one to be inserted. Throws NoReader or NoCard.
    std::string FirstReaderWithCard(std::chrono::milliseconds wait);

  private:
    SCARDCONTEXT context_ = 0;
};

class PcscCard : public CardChannel {
  public:
    PcscCard(PcscContext& context, const std::string& reader);
    ~PcscCard() override;
    PcscCard(const PcscCard&) = delete;
    PcscCard& operator=(const PcscCard&) = delete;

    Response Transmit(const std::uint8_t* apdu, std::size_t size) override;
    std::map<std::uint8_t, std::uint32_t> Features() override;
    Bytes Control(std::uint32_t code, const std::uint8_t* in, std::size_t size) override;

    // Holds the card for a sequence of commands that belong together.
    void BeginTransaction();
    void EndTransaction();

  private:
    SCARDHANDLE card_ = 0;
    DWORD protocol_ = 0;
    bool inTransaction_ = false;
};

}  // namespace dcr
