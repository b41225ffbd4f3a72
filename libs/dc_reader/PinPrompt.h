// Asking the person at the workstation for a PIN.
#pragma once

#include <sys/types.h>

#include <string>

#include "Secret.h"

namespace dcr {

class PinPrompt {
  public:
    virtual ~PinPrompt() = default;
    // The current PIN; `triesLeft` is shown when it is 1 or more. Throws
    // Failure: Cancelled, PinTimeout or PinPromptUnavailable.
    virtual void AskCurrent(int triesLeft, Pin& pin) = 0;
    // A new PIN, entered twice; throws PinMismatch when the two differ.
    virtual void AskNew(Pin& pin) = 0;
};

// A pinentry program spoken to with the Assuan protocol. The program is
// started at the first question and ended when the object goes away.
class PinentryPrompt : public PinPrompt {
  public:
    PinentryPrompt(std::string program, int timeoutSeconds);
    ~PinentryPrompt() override;
    PinentryPrompt(const PinentryPrompt&) = delete;
    PinentryPrompt& operator=(const PinentryPrompt&) = delete;

    void AskCurrent(int triesLeft, Pin& pin) override;
    void AskNew(Pin& pin) override;

  private:
    struct Reply {
        bool ok = false;
        unsigned error = 0;     // the gpg error code of an ERR line
        bool repeated = false;  // "S PIN_REPEATED" was seen
    };
    void Start();
    void Stop();
    // Sends one command and reads up to its OK or ERR; data lines go to
    // `data` when given (and are refused otherwise).
    Reply Command(const std::string& line, Pin* data = nullptr);
    void Send(const std::string& line);
    // Reads one line into `line` (without the newline); throws on time-out
    // or when the program went away.
    void ReadLine(SecretBytes<1024>& line);
    void GetPin(Pin& pin, bool* repeated);

    std::string program_;
    int timeoutSeconds_;
    int fd_ = -1;
    pid_t pid_ = -1;
    SecretBytes<4096> pending_;  // bytes read but not yet returned as a line
};

}  // namespace dcr
