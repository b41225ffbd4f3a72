#include "FakeCardReader.h"

#include <algorithm>

namespace lumarrow::testing {

void FakeCardReader::Answer(std::uint8_t sw3, const std::vector<std::uint8_t>& data, int delayMs,
                            bool garble) {
    std::vector<std::uint8_t> frame = sam::AnswerFrame(sw3, data);
    if (state_->garbleAnswers > 0) {
        --state_->garbleAnswers;
        garble = true;
    }
    if (garble) frame.back() ^= 0x5A;
    pending_.insert(pending_.end(), state_->noise.begin(), state_->noise.end());
    state_->noise.clear();
    pending_.insert(pending_.end(), frame.begin(), frame.end());
    readyAt_ = clock_.now() + (delayMs >= 0 ? delayMs : state_->answerDelayMs);
}

// A scripted answer for the step, when one is queued.
bool FakeCardReader::Scripted(FakeStep step) {
    const auto delay = state_->stepDelayMs.find(step);
    const int delayMs = delay != state_->stepDelayMs.end() ? delay->second : -1;
    auto queue = state_->scripted.find(step);
    if (queue == state_->scripted.end() || queue->second.empty()) {
        if (delayMs >= 0) readyAt_ = clock_.now() + delayMs;  // for the real answer below
        return false;
    }
    const int sw3 = queue->second.front();
    queue->second.pop_front();
    if (sw3 < 0)
        Answer(sam::kOk, {}, delayMs, true);
    else
        Answer(static_cast<std::uint8_t>(sw3), {}, delayMs);
    return true;
}

void FakeCardReader::Find() {
    FakeReaderState& s = *state_;
    if (Scripted(FakeStep::kFind)) return;
    const std::int64_t at = readyAt_;
    if (s.cardOnReader && !s.foundSincePlaced) {
        s.foundSincePlaced = true;
        Answer(sam::kFound, {0, 0, 0, 0});
    } else {
        Answer(sam::kNoCard);
    }
    readyAt_ = std::max(readyAt_, at);
}

void FakeCardReader::Select() {
    FakeReaderState& s = *state_;
    if (Scripted(FakeStep::kSelect)) return;
    const std::int64_t at = readyAt_;
    if (!s.cardOnReader) {
        Answer(sam::kSelectFailed);
    } else {
        s.selected = true;
        if (s.removeCardAfterSelect) {
            s.removeCardAfterSelect = false;
            s.Lift();
        }
        Answer(sam::kOk, std::vector<std::uint8_t>(8, 0));
    }
    readyAt_ = std::max(readyAt_, at);
}

void FakeCardReader::ReadCard() {
    FakeReaderState& s = *state_;
    if (s.unplugDuringRead) {
        s.plugged = false;
        return;
    }
    const bool selected = s.selected;
    if (s.selectBeforeEveryRead) s.selected = false;
    if (Scripted(FakeStep::kRead)) return;
    const std::int64_t at = readyAt_;
    if (!s.cardOnReader || (s.selectBeforeEveryRead && !selected)) {
        Answer(sam::kReadFailed);
    } else {
        std::vector<std::uint8_t> data{0x01, 0x00, 0x04, 0x00};
        data.insert(data.end(), s.text.begin(), s.text.end());
        data.insert(data.end(), s.photo.begin(), s.photo.end());
        Answer(sam::kOk, data);
    }
    readyAt_ = std::max(readyAt_, at);
}

void FakeCardReader::Handle(const std::vector<std::uint8_t>& request) {
    FakeReaderState& s = *state_;
    s.requests.push_back(request);
    // At another rate than the module's, the module hears only noise.
    if (baud_ != s.moduleBaud) return;
    const std::uint8_t cmd = request[7], para = request[8];
    if (sam::Xor(request.data() + 5, request.size() - 6) != request.back())
        return Answer(sam::kChecksumError);
    if (cmd == 0x11 && para == 0xFF) return Answer(s.moduleStatus);
    if (s.moduleStatus != sam::kOk) return Answer(s.moduleStatus);
    if (cmd == 0x12 && para == 0xFF) return Answer(sam::kOk, s.moduleId);
    if (cmd == 0x20 && para == 0x01) return Find();
    if (cmd == 0x20 && para == 0x02) return Select();
    if (cmd == 0x30 && para == 0x01) return ReadCard();
    Answer(sam::kCommandError);
}

bool FakeCardReader::Write(const std::uint8_t* data, std::size_t size) {
    if (!state_->plugged) return false;
    received_.insert(received_.end(), data, data + size);
    // Whole requests only: preamble, length, then that many bytes.
    while (received_.size() >= 7) {
        const std::size_t length = std::size_t{received_[5]} << 8 | received_[6];
        if (received_.size() < 7 + length) break;
        std::vector<std::uint8_t> request(received_.begin(),
                                          received_.begin() + static_cast<long>(7 + length));
        received_.erase(received_.begin(), received_.begin() + static_cast<long>(7 + length));
        if (length < 3) {
            Answer(sam::kLengthError);
            continue;
        }
        Handle(request);
    }
    return true;
}

long FakeCardReader::Read(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) {
    if (!state_->plugged) return -1;
    if (pending_.empty() || readyAt_ > clock_.now() + timeoutMs) {
        clock_.Advance(timeoutMs);
        return 0;
    }
    if (readyAt_ > clock_.now()) clock_.Advance(readyAt_ - clock_.now());
    std::size_t n = std::min(capacity, pending_.size());
    if (state_->pieceSize > 0) n = std::min(n, state_->pieceSize);
    std::copy(pending_.begin(), pending_.begin() + static_cast<long>(n), buffer);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
    // The next piece takes a moment on the wire.
    if (state_->pieceSize > 0) readyAt_ = clock_.now() + 1;
    return static_cast<long>(n);
}

void FakeCardReader::Discard() {
    // Only what has already arrived is dropped.
    if (readyAt_ <= clock_.now()) pending_.clear();
}

}  // namespace lumarrow::testing
