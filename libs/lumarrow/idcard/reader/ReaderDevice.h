// A real identity-card reader on a serial port: which port (named in
// devices.ini, or found among the serial ports of the listed USB ids) and
// which rate, kept open while it answers, found again after an unplug and
// replug, and the card on it. No card is kept between reads: each read
// answers with the card on the reader now, or with none.
//
// An unplugged reader shows as a failing port; the next read then rescans
// the listed ids' ports (a few sysfs entries, no port is opened that is not
// listed) and asks the remembered port first.
//
// \context One thread only (the program's card thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "idcard/reader/SamSession.h"
#include "idcard/reader/SerialLink.h"
#include "idcard/reader/UsbLink.h"

namespace lumarrow {

// A USB vendor and product id, lower-case hex as sysfs writes them.
struct UsbId {
    std::string vid, pid;
};

// The ids that auto looks for (devices.ini usb_ids= replaces them).
std::vector<UsbId> DefaultReaderUsbIds();
// The ids of modules behind a USB bulk interface that auto looks for
// (devices.ini usb_modules= replaces them).
std::vector<UsbId> DefaultUsbModuleIds();
// "1a86:7523,10c4:ea60": entries that do not parse are skipped.
std::vector<UsbId> ParseUsbIds(const std::string& text);

struct SerialCandidate {
    std::string node;  // /dev/ttyACM0
    std::string usb;   // "vvvv:pppp"
};

// The tty nodes in <sysfs>/class/tty whose USB device has one of `ids`, in
// name order, as nodes under `dev`.
std::vector<SerialCandidate> FindSerialPorts(const std::string& sysfs, const std::string& dev,
                                             const std::vector<UsbId>& ids);

// The rates a module can be set to (its command 60 00..04), fastest first:
// 115200 is the modules' default.
const std::vector<int>& ModuleRates();

// Opens a serial port at `baud`, or a USB module by its "usb:" name.
SerialOpenResult OpenReaderPort(const std::string& path, int baud);

struct ReaderSettings {
    std::string port;  // a port named in devices.ini; empty: auto
    std::vector<UsbId> usbIds;
    std::vector<UsbId> usbModules;  // modules behind a USB bulk interface
    int baud = 0;                   // 0: the first of ModuleRates() that answers
    SamTimeouts timeouts;
    // How long each rate is given to answer the module status at first contact.
    int probeMs = 500;
    std::string sysfs = "/sys", dev = "/dev";
};

enum class ReaderOutcome {
    kCard,      // the card on the reader was read
    kNoCard,    // a reader answered: no card
    kFailed,    // a reader answered with an error, or the card could not be read
    kNoReader,  // no reader answers
};

class ReaderDevice {
  public:
    using Opener = std::function<SerialOpenResult(const std::string& path, int baud)>;
    // The USB modules attached, as "usb:..." names (FindUsbModules).
    using UsbFinder = std::function<std::vector<std::string>(const std::vector<std::string>& ids)>;

    ReaderDevice(ReaderSettings settings, Clock& clock, Opener opener = OpenReaderPort,
                 UsbFinder usbFinder = FindUsbModules);

    ReaderOutcome Read(RawCard& card);

    // The port of the reader in use; empty when none answers yet.
    const std::string& Port() const { return port_; }
    // Whether a reader ever answered.
    bool EverFound() const { return !remembered_.empty(); }
    // The rate of the reader in use; 0 when none answers yet.
    int Baud() const { return link_ ? baud_ : 0; }
    // Finds a reader now (without reading a card) and describes it, or why
    // none answers: for `torvane --check`.
    std::string Describe();

  private:
    bool Connect(std::string* why, std::int64_t deadlineMs);
    bool Probe(const std::string& path, std::string& reasons, std::int64_t deadlineMs);
    std::vector<int> RatesFor(const std::string& path) const;
    void Disconnect();
    void ReportNoReader(const std::string& why);
    std::string LookedFor() const;
    std::vector<std::string> Candidates();
    void ReportOpenFailure(const std::string& path, const SerialOpenResult& result);
    static std::string OpenFailureText(const SerialOpenResult& result);

    ReaderSettings settings_;
    Clock& clock_;
    Opener opener_;
    UsbFinder usbFinder_;
    std::unique_ptr<ByteLink> link_;
    std::string port_;        // the port of link_
    int baud_ = 0;            // the rate of link_
    std::string remembered_;  // the last port a reader answered on
    int rememberedBaud_ = 0;  // and its rate
    std::set<std::string> reported_;
    bool reportedNoReader_ = false;
    int portLines_ = 0;  // lines said about a port
};

}  // namespace lumarrow
