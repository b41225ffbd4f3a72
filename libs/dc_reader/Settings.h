// The library's settings: DC_Reader.ini next to the library (or the file
// named by DC_READER_CONFIG), each value overridable by an environment
// variable.
#pragma once

#include <chrono>
#include <string>

namespace dcr {

struct Settings {
    // How long a call waits for a card to be inserted when none is present.
    // Short: the program's other commands wait while a card call runs, and a
    // clerk asked to insert the card clicks again.
    std::chrono::milliseconds cardWait{1500};
    // How long the person has to enter a PIN.
    int pinTimeoutSeconds = 60;
    // The PIN entry program (Assuan protocol); a bare name is looked up on PATH.
    std::string pinentry = "pinentry";
    // Use the reader's PIN pad when it has one.
    bool usePinPad = true;

    static Settings Load();
};

}  // namespace dcr
