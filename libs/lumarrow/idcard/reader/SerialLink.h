// The byte link to a card reader and the clock its time-outs are measured
// on, behind small interfaces so that tests can put a fake reader and a fake
// clock in place; and the real link: a serial port opened raw and exclusive.
//
// \context One thread at a time per link (the card functions run on the
// program's card thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace lumarrow {

// Milliseconds on a monotonic clock.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual std::int64_t NowMs() = 0;
};
Clock& SystemClock();

class ByteLink {
  public:
    virtual ~ByteLink() = default;
    // Writes every byte. False when the link failed (the device is gone).
    virtual bool Write(const std::uint8_t* data, std::size_t size) = 0;
    // Waits at most `timeoutMs` for bytes and reads up to `capacity` of them:
    // the count read, 0 when none came in time, -1 when the link failed.
    virtual long Read(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) = 0;
    // Drops whatever arrived and was not read yet.
    virtual void Discard() = 0;
};

struct SerialOpenResult {
    std::unique_ptr<ByteLink> link;
    int error = 0;  // errno of the failed step when link is null
    std::string why;
};

// Opens `path` as a raw serial port at `baud`, 8 data bits, no parity, one
// stop bit, no flow control, close-on-exec and exclusive (TIOCEXCL: other
// openers get EBUSY, except root). A path that is not a terminal is refused.
SerialOpenResult OpenSerialPort(const std::string& path, int baud);

// Whether `baud` is a rate the serial port can be set to.
bool IsSupportedBaud(int baud);

}  // namespace lumarrow
