#include "Pcsc.h"

#include <PCSC/reader.h>
#include <string.h>

#include <vector>

#include "Status.h"

namespace dcr {

void ThrowPcsc(LONG rv) {
    switch (rv) {
        case SCARD_E_NO_SERVICE:
        case SCARD_E_SERVICE_STOPPED:
            throw Failure(Status::NoService, static_cast<std::uint32_t>(rv));
        case SCARD_E_NO_READERS_AVAILABLE:
        case SCARD_E_UNKNOWN_READER:
        case SCARD_E_READER_UNAVAILABLE:
            throw Failure(Status::NoReader, static_cast<std::uint32_t>(rv));
        case SCARD_E_NO_SMARTCARD:
        case SCARD_W_REMOVED_CARD:
            throw Failure(Status::CardRemoved, static_cast<std::uint32_t>(rv));
        case SCARD_E_SHARING_VIOLATION:
            throw Failure(Status::ReaderBusy, static_cast<std::uint32_t>(rv));
        case SCARD_W_UNRESPONSIVE_CARD:
        case SCARD_W_UNPOWERED_CARD:
        case SCARD_W_UNSUPPORTED_CARD:
        case SCARD_E_PROTO_MISMATCH:
            throw Failure(Status::CardUnresponsive, static_cast<std::uint32_t>(rv));
        default:
            throw Failure(Status::ReaderError, static_cast<std::uint32_t>(rv));
    }
}

PcscContext::PcscContext() {
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_);
    if (rv != SCARD_S_SUCCESS) ThrowPcsc(rv);
}

PcscContext::~PcscContext() { SCardReleaseContext(context_); }

namespace {

std::vector<std::string> ListReaders(SCARDCONTEXT context) {
    DWORD size = 0;
    LONG rv = SCardListReaders(context, nullptr, nullptr, &size);
    if (rv == SCARD_S_SUCCESS) {
        std::vector<char> names(size + 1, '\0');
        rv = SCardListReaders(context, nullptr, names.data(), &size);
        if (rv == SCARD_S_SUCCESS) {
            std::vector<std::string> readers;
            for (const char* name = names.data(); *name; name += strlen(name) + 1) {
                readers.emplace_back(name);
            }
            if (!readers.empty()) return readers;
            rv = SCARD_E_NO_READERS_AVAILABLE;
        }
    }
    ThrowPcsc(rv);
}

bool HoldsCard(DWORD state) { return (state & SCARD_STATE_PRESENT) && !(state & SCARD_STATE_MUTE); }

}  // namespace

std::string PcscContext::FirstReaderWithCard(std::chrono::milliseconds wait) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + wait;
    std::vector<std::string> readers = ListReaders(context_);
    std::vector<SCARD_READERSTATE> states(readers.size());
    for (std::size_t i = 0; i < readers.size(); ++i) {
        states[i] = SCARD_READERSTATE{};
        states[i].szReader = readers[i].c_str();
        states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    DWORD timeout = 0;  // the first round only reads the present state
    // A card that is there but does not answer is reported as such when no
    // usable card turns up.
    bool mute = false;
    auto noCard = [&mute]() { return Failure(mute ? Status::CardUnresponsive : Status::NoCard); };
    for (;;) {
        LONG rv = SCardGetStatusChange(context_, timeout, states.data(),
                                       static_cast<DWORD>(states.size()));
        if (rv == SCARD_E_TIMEOUT) throw noCard();
        if (rv != SCARD_S_SUCCESS) ThrowPcsc(rv);
        mute = false;
        for (std::size_t i = 0; i < states.size(); ++i) {
            if (HoldsCard(states[i].dwEventState)) return readers[i];
            if (states[i].dwEventState & SCARD_STATE_MUTE) mute = true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) throw noCard();
        timeout = static_cast<DWORD>(left.count());
        for (auto& state : states) state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
    }
}

PcscCard::PcscCard(PcscContext& context, const std::string& reader) {
    LONG rv = SCardConnect(context.handle(), reader.c_str(), SCARD_SHARE_SHARED,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_, &protocol_);
    if (rv != SCARD_S_SUCCESS) ThrowPcsc(rv);
}

PcscCard::~PcscCard() {
    if (inTransaction_) SCardEndTransaction(card_, SCARD_LEAVE_CARD);
    SCardDisconnect(card_, SCARD_LEAVE_CARD);
}

void PcscCard::BeginTransaction() {
    LONG rv = SCardBeginTransaction(card_);
    if (rv != SCARD_S_SUCCESS) ThrowPcsc(rv);
    inTransaction_ = true;
}

void PcscCard::EndTransaction() {
    if (!inTransaction_) return;
    inTransaction_ = false;
    SCardEndTransaction(card_, SCARD_LEAVE_CARD);
}

Response PcscCard::Transmit(const std::uint8_t* apdu, std::size_t size) {
    const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    std::uint8_t answer[258];
    DWORD answerSize = sizeof answer;
    LONG rv =
        SCardTransmit(card_, pci, apdu, static_cast<DWORD>(size), nullptr, answer, &answerSize);
    if (rv != SCARD_S_SUCCESS) {
        explicit_bzero(answer, sizeof answer);
        ThrowPcsc(rv);
    }
    if (answerSize < 2) throw Failure(Status::CardUnresponsive);
    Response response;
    response.data.assign(answer, answer + answerSize - 2);
    response.sw = static_cast<std::uint16_t>(answer[answerSize - 2] << 8 | answer[answerSize - 1]);
    explicit_bzero(answer, sizeof answer);
    return response;
}

std::map<std::uint8_t, std::uint32_t> PcscCard::Features() {
    std::map<std::uint8_t, std::uint32_t> features;
    std::uint8_t answer[256];
    DWORD size = 0;
    LONG rv =
        SCardControl(card_, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, answer, sizeof answer, &size);
    if (rv != SCARD_S_SUCCESS) return features;  // a reader without part 10 features
    // Each entry: tag, length 4, control code big-endian.
    for (DWORD i = 0; i + 6 <= size; i += 6) {
        if (answer[i + 1] != 4) break;
        std::uint32_t code = static_cast<std::uint32_t>(answer[i + 2]) << 24 |
                             static_cast<std::uint32_t>(answer[i + 3]) << 16 |
                             static_cast<std::uint32_t>(answer[i + 4]) << 8 | answer[i + 5];
        features[answer[i]] = code;
    }
    return features;
}

Bytes PcscCard::Control(std::uint32_t code, const std::uint8_t* in, std::size_t size) {
    std::uint8_t answer[258];
    DWORD answerSize = 0;
    LONG rv =
        SCardControl(card_, code, in, static_cast<DWORD>(size), answer, sizeof answer, &answerSize);
    if (rv != SCARD_S_SUCCESS) ThrowPcsc(rv);
    return Bytes(answer, answer + answerSize);
}

}  // namespace dcr
