// A fake identity-card reader behind the byte-link interface: it keeps the
// security module's rules (preamble, lengths, checksums, status codes) and
// the behaviour of real modules as the public descriptions give them:
// - the frame and status tables of the module's protocol
//   ("公安部身份证阅读器模块SAM通讯协议", published by reader makers);
// - a card that was read is not found again (find answers 80) while it stays
//   in the field, but select and read still answer for it: YinanSoft's
//   SerialReader for Android sends select and read whatever the find said;
//   a card that comes into the field is found (9F);
// - select answers 90 with 8 bytes (SerialReader's sSELECT_SUCC), 81 with
//   no card; read answers 41 with no card (its sREAD_NO_CARD);
// - the module's rate is one of 115200, 57600, 38400, 19200, 9600 (settable
//   by command 60 00..04) and it hears nothing at another rate;
// and the faults of the field: slow answers, answers in pieces, noise before
// a preamble, garbled frames, answers for a given step, a module that wants
// a select before every read, an unplug mid-read.
// Time passes on a fake clock: a read that waits advances it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "idcard/reader/SamFrames.h"
#include "idcard/reader/SerialLink.h"

namespace lumarrow::testing {

// A card's compressed photo as the decoder doubles read it: 1024 bytes whose
// first three give the picture's colour (B, G, R) and the next three its
// bottom row's.
inline std::vector<std::uint8_t> PhotoBytes() {
    std::vector<std::uint8_t> photo(1024);
    for (std::size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<std::uint8_t>(i * 7);
    photo[0] = 10, photo[1] = 20, photo[2] = 200;
    photo[3] = 1, photo[4] = 2, photo[5] = 3;
    return photo;
}

class FakeClock : public Clock {
  public:
    std::int64_t NowMs() override { return now_ += step_; }
    void Advance(std::int64_t ms) { now_ += ms; }
    // Every reading of the clock moves it on by `ms` (a process that hangs).
    void SetStep(std::int64_t ms) { step_ = ms; }
    std::int64_t now() const { return now_; }

  private:
    std::int64_t now_ = 1'000'000;
    std::int64_t step_ = 0;
};

struct FakeCard {
    std::vector<std::uint8_t> text;   // 256 bytes
    std::vector<std::uint8_t> photo;  // 1024 bytes
};

// A step of the card read, for scripted answers.
enum class FakeStep { kFind, kSelect, kRead };

struct FakeReaderState {
    bool plugged = true;
    bool cardOnReader = false;
    // The card in the field was found since it came (find answers 80 then).
    bool foundSincePlaced = false;
    std::uint8_t moduleStatus = sam::kOk;
    int moduleBaud = 115200;
    std::vector<std::uint8_t> text;   // 256 bytes
    std::vector<std::uint8_t> photo;  // 1024 bytes
    std::vector<std::uint8_t> moduleId{0x05, 0x01, 0x20, 0x26, 0x12, 0x14};
    // A module that reads only right after a select (each read forgets it).
    bool selectBeforeEveryRead = false;
    bool selected = false;
    // Faults for the next answers.
    int answerDelayMs = 5;
    std::map<FakeStep, int> stepDelayMs;           // overrides answerDelayMs for a step
    std::size_t pieceSize = 0;                     // 0: whole answers
    std::vector<std::uint8_t> noise;               // sent before the next answer
    int garbleAnswers = 0;                         // answers sent with a wrong checksum
    std::map<FakeStep, std::deque<int>> scripted;  // SW3 for the next answers to a step; -1 garbled
    bool removeCardAfterSelect = false;
    bool unplugDuringRead = false;
    // Every request as written, byte for byte.
    std::vector<std::vector<std::uint8_t>> requests;

    void PlaceCard(const FakeCard& card) {
        text = card.text;
        photo = card.photo;
        cardOnReader = true;
        foundSincePlaced = false;
    }
    void Lift() {
        cardOnReader = false;
        foundSincePlaced = false;
    }
};

class FakeCardReader : public ByteLink {
  public:
    FakeCardReader(std::shared_ptr<FakeReaderState> state, FakeClock& clock, int baud = 115200)
        : state_(std::move(state)), clock_(clock), baud_(baud) {}

    bool Write(const std::uint8_t* data, std::size_t size) override;
    long Read(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) override;
    void Discard() override;

  private:
    void Answer(std::uint8_t sw3, const std::vector<std::uint8_t>& data = {}, int delayMs = -1,
                bool garble = false);
    void Handle(const std::vector<std::uint8_t>& request);
    bool Scripted(FakeStep step);
    void Find();
    void Select();
    void ReadCard();

    std::shared_ptr<FakeReaderState> state_;
    FakeClock& clock_;
    int baud_;
    std::vector<std::uint8_t> received_;
    std::deque<std::uint8_t> pending_;
    std::int64_t readyAt_ = 0;
};

}  // namespace lumarrow::testing
