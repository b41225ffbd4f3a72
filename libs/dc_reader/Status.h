// Outcomes of a card operation: the code an entry point returns and the short
// text a page shows.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace dcr {

// The value an entry point returns is 0 for Ok and minus the enumerator
// otherwise; the numbers are part of the library's documented interface.
enum class Status : int {
    Ok = 0,
    NoService = 1,              // pcscd not running
    NoReader = 2,               // no reader attached
    NoCard = 3,                 // no card arrived within the wait limit
    CardRemoved = 4,            // the card went away during the operation
    ReaderBusy = 5,             // another program holds the card exclusively
    CardUnresponsive = 6,       // the card does not answer (mute, unpowered)
    NotSocialSecurityCard = 7,  // the card has no social-security application
    FileNotFound = 8,           // EF05 or EF06 missing
    BadData = 9,                // a record is missing or malformed
    AccessDenied = 10,          // the card refuses the read
    CardError = 11,             // any other status word from the card
    ReaderError = 12,           // any other PC/SC failure
    WrongPin = 13,              // detail: tries left
    PinBlocked = 14,
    Cancelled = 15,             // the person cancelled PIN entry
    PinTimeout = 16,            // no PIN entered in time
    PinMismatch = 17,           // the new PIN and its repetition differ
    PinFormat = 18,             // the PIN entered is not 4 to 8 digits
    PinPromptUnavailable = 19,  // the PIN entry program cannot be run
    Internal = 20,
};

// Thrown inside the library; the entry points turn it into a code and a text.
class Failure : public std::exception {
  public:
    explicit Failure(Status status, std::uint32_t detail = 0) : status_(status), detail_(detail) {}
    Status status() const { return status_; }
    // A PC/SC return value, a status word or a number of tries, depending on
    // the status.
    std::uint32_t detail() const { return detail_; }
    const char* what() const noexcept override { return "card operation failed"; }

  private:
    Status status_;
    std::uint32_t detail_;
};

// The text for a failure, UTF-8. Never empty and never contains '|', so a
// page can tell it from a record of fields.
std::string FailureText(Status status, std::uint32_t detail);

inline int ReturnCode(Status status) { return -static_cast<int>(status); }

}  // namespace dcr
