/*
 * Finds and opens an identity-card reader, keeps the link to it, and runs each card read over that
 * link. Candidates gives either the configured port or the USB-serial ttys with matching USB ids
 * plus the USB modules found by usbFinder_, with the port that answered last put first. Connect
 * probes them in order; Probe tries each rate through opener_ until the module's status check
 * answers, then stores the link, port and rate and remembers them. Read connects when needed,
 * checks status and reads the card, dropping the link when the module stops answering or the link
 * is lost. Log lines are given once through reported_, portLines_ and reportedNoReader_.
 */
#include "idcard/reader/ReaderDevice.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "FileIo.h"
#include "LogTopics.h"
#include "torvane/common/Printf.h"

namespace lumarrow {
namespace {

// Bytes go through unsigned char so that tolower never sees a negative value.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// USB ids are compared as four lowercase hex digits, so "1A86" from a setting matches "1a86" from
// sysfs.
bool IsHex4(const std::string& text) {
    return text.size() == 4 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// The USB device above a tty: the first folder up from its device link that
// has idVendor and idProduct (ttyACM: the interface's parent; ttyUSB: one
// more level, above the usb-serial port).
bool UsbIdOfTty(const std::string& ttyFolder, std::string& vid, std::string& pid) {
    // realpath follows the device link into the sysfs device tree, so walking up its folders
    // follows the USB topology.
    char resolved[PATH_MAX];
    if (realpath((ttyFolder + "/device").c_str(), resolved) == nullptr) return false;
    std::string folder = resolved;
    // At most four levels up, stopping at the root; a folder whose files do not give two
    // four-digit hex values is passed over.
    for (int level = 0; level < 4 && folder.size() > 1; ++level) {
        vid = Lower(ReadFirstLine(folder + "/idVendor"));
        pid = Lower(ReadFirstLine(folder + "/idProduct"));
        if (IsHex4(vid) && IsHex4(pid)) return true;
        folder = folder.substr(0, folder.rfind('/'));
    }
    return false;
}

bool IsUsbSerialName(const std::string& name) {
    // rfind(prefix, 0) == 0 tests whether the name starts with the prefix.
    return name.rfind("ttyACM", 0) == 0 || name.rfind("ttyUSB", 0) == 0;
}

}  // namespace

// Pairs of vendor and product id as lowercase hex.
std::vector<UsbId> DefaultReaderUsbIds() {
    // The USB-serial bridges identity-card readers of this kind are built on:
    // WCH CH340/CH341, Silicon Labs CP210x, Prolific PL2303.
    return {{"1a86", "7523"}, {"10c4", "ea60"}, {"067b", "2303"}};
}

std::vector<UsbId> DefaultUsbModuleIds() {
    // The module of a public open-source libusb reader program (its test
    // opens 0400:c35a and sends the find-card frame on its bulk pipes).
    return {{"0400", "c35a"}};
}

// Names that IsUsbModuleName accepts go to OpenUsbModule, which ignores baud.
SerialOpenResult OpenReaderPort(const std::string& path, int baud) {
    return IsUsbModuleName(path) ? OpenUsbModule(path) : OpenSerialPort(path, baud);
}

// Whitespace is removed anywhere in an item, and items without a colon or without four hex digits
// on each side are dropped: "1A86:7523, 10c4 : ea60,bad" gives 1a86:7523 and 10c4:ea60.
std::vector<UsbId> ParseUsbIds(const std::string& text) {
    std::vector<UsbId> ids;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        item.erase(std::remove_if(item.begin(), item.end(),
                                  [](unsigned char c) { return std::isspace(c); }),
                   item.end());
        const std::size_t colon = item.find(':');
        if (colon != std::string::npos) {
            UsbId id{Lower(item.substr(0, colon)), Lower(item.substr(colon + 1))};
            if (IsHex4(id.vid) && IsHex4(id.pid)) ids.push_back(id);
        }
        start = end + 1;
    }
    return ids;
}

std::vector<SerialCandidate> FindSerialPorts(const std::string& sysfs, const std::string& dev,
                                             const std::vector<UsbId>& ids) {
    std::vector<SerialCandidate> found;
    const std::string classFolder = sysfs + "/class/tty";
    // Without a class/tty folder there are no ports.
    DIR* dir = opendir(classFolder.c_str());
    if (dir == nullptr) return found;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir))
        if (IsUsbSerialName(entry->d_name)) names.emplace_back(entry->d_name);
    closedir(dir);
    // readdir gives no set order, so names are sorted to make the order of tries stable; the sort
    // is by string, so ttyACM10 comes before ttyACM2.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string vid, pid;
        if (!UsbIdOfTty(classFolder + "/" + name, vid, pid)) continue;
        // A tty is listed once even if several ids match; it is found under dev, and its label is
        // vid:pid.
        for (const UsbId& id : ids)
            if (id.vid == vid && id.pid == pid) {
                found.push_back({dev + "/" + name, vid + ":" + pid});
                break;
            }
    }
    return found;
}

// clock is kept by reference and must outlive the device.
ReaderDevice::ReaderDevice(ReaderSettings settings, Clock& clock, Opener opener,
                           UsbFinder usbFinder)
    : settings_(std::move(settings)),
      clock_(clock),
      opener_(std::move(opener)),
      usbFinder_(std::move(usbFinder)) {}

std::vector<std::string> ReaderDevice::Candidates() {
    // A configured port skips both the tty scan and the USB finder.
    if (!settings_.port.empty()) return {settings_.port};
    std::vector<std::string> ports;
    for (const SerialCandidate& candidate :
         FindSerialPorts(settings_.sysfs, settings_.dev, settings_.usbIds))
        ports.push_back(candidate.node);
    std::vector<std::string> moduleIds;
    for (const UsbId& id : settings_.usbModules) moduleIds.push_back(id.vid + ":" + id.pid);
    if (usbFinder_)
        for (const std::string& module : usbFinder_(moduleIds)) ports.push_back(module);
    // The port a reader answered on before is asked first.
    auto remembered = std::find(ports.begin(), ports.end(), remembered_);
    // rotate moves the remembered port to the front and keeps the rest in order: [A,B,C] with C
    // remembered becomes [C,A,B].
    if (remembered != ports.end()) std::rotate(ports.begin(), remembered, remembered + 1);
    return ports;
}

std::string ReaderDevice::OpenFailureText(const SerialOpenResult& result) {
    // Permission errors get advice; any other error passes on the opener's own text.
    if (result.error == EACCES || result.error == EPERM)
        return "this user may not open it: add the user to the group dialout (then log in "
               "again), or install Torvane's udev rule for card readers "
               "(60-torvane-idcard.rules)";
    if (result.error == EBUSY)
        return "in use by another program (a running Torvane holds it while it serves)";
    return result.why;
}

void ReaderDevice::ReportOpenFailure(const std::string& path, const SerialOpenResult& result) {
    // A listed port that vanished between the scan and the open is no news.
    if (result.error == ENOENT && settings_.port.empty()) return;
    // The key is path#errno, so each pair of port and error is logged once for the device's
    // lifetime; portLines_ counts these lines so Read can skip its general message.
    if (!reported_.insert(path + "#" + std::to_string(result.error)).second) return;
    ++portLines_;
    common::Log(kIdCardLog) << "libLumarrow: the card reader port " << path << ": "
                            << OpenFailureText(result);
}

// Built once; the order here is the order of tries.
const std::vector<int>& ModuleRates() {
    static const std::vector<int> rates{115200, 57600, 38400, 19200, 9600};
    return rates;
}

std::vector<int> ReaderDevice::RatesFor(const std::string& path) const {
    // A single pass with rate 0, which the USB opener ignores.
    if (IsUsbModuleName(path)) return {0};  // no rate on USB
    if (settings_.baud > 0) return {settings_.baud};
    // The rate that answered on this port before is asked first.
    std::vector<int> rates = ModuleRates();
    // The remembered rate goes first only on the remembered port: with 9600 remembered the order
    // is 9600, 115200, 57600, 38400, 19200.
    if (path == remembered_ && rememberedBaud_ > 0) {
        auto known = std::find(rates.begin(), rates.end(), rememberedBaud_);
        if (known != rates.end()) std::rotate(rates.begin(), known, known + 1);
    }
    return rates;
}

// Asks the module status at each rate until one answers. A module's rate can
// be changed by command (60 00..04) and is kept, so a module left at 9600
// answers nothing at 115200.
bool ReaderDevice::Probe(const std::string& path, std::string& reasons, std::int64_t deadlineMs) {
    std::string status;
    for (int baud : RatesFor(path)) {
        // Each rate waits at most min(probeMs, time left); once the budget is spent, the remaining
        // rates are not tried.
        const int left = static_cast<int>(deadlineMs - clock_.NowMs());
        if (left <= 0) break;
        SerialOpenResult opened = opener_(path, baud);
        // A port that cannot be opened is given up at once, with no other rate tried.
        if (!opened.link) {
            ReportOpenFailure(path, opened);
            reasons += (reasons.empty() ? "" : "; ") + path + ": " + OpenFailureText(opened);
            return false;
        }
        // The link is moved into link_ only on success; otherwise it is released when this pass of
        // the loop ends.
        SamSession session(*opened.link, clock_, settings_.timeouts);
        const SamOutcome outcome = session.CheckStatus(&status, std::min(settings_.probeMs, left));
        if (outcome == SamOutcome::kOk) {
            link_ = std::move(opened.link);
            port_ = remembered_ = path;
            baud_ = rememberedBaud_ = baud;
            return true;
        }
        // The module answered at this rate, so the other rates are not tried; the log key is the
        // path plus the status text.
        if (outcome == SamOutcome::kFailed) {
            // A module that answers but is not ready (not authorised, failed
            // its self-check) is reported once.
            if (reported_.insert(path + "#" + status).second) {
                ++portLines_;
                common::Log(kIdCardLog) << "libLumarrow: card reader " << path << ": " << status;
            }
            reasons += (reasons.empty() ? "" : "; ") + path + ": " + status;
            return false;
        }
        // A lost link ends the rates; no answer moves on to the next rate.
        if (outcome == SamOutcome::kLinkLost) break;
    }
    std::string rates;
    // The reason lists every rate from RatesFor, even when the loop stopped early because of the
    // deadline or a lost link.
    for (int baud : RatesFor(path)) rates += (rates.empty() ? "" : ", ") + std::to_string(baud);
    reasons +=
        (reasons.empty() ? "" : "; ") + path + ": no module status answer at " + rates + " baud";
    return false;
}

bool ReaderDevice::Connect(std::string* why, std::int64_t deadlineMs) {
    // The first port that answers is kept; the reasons from every port that failed are joined with
    // "; ".
    std::vector<std::string> ports = Candidates();
    if (ports.empty()) {
        if (why) *why = "no serial port or USB module of the listed USB ids";
        return false;
    }
    std::string reasons;
    for (const std::string& path : ports)
        if (Probe(path, reasons, deadlineMs)) return true;
    if (why) *why = reasons;
    return false;
}

// remembered_ and rememberedBaud_ stay set, so the next Connect tries the same port and rate
// first.
void ReaderDevice::Disconnect() {
    link_.reset();
    port_.clear();
    baud_ = 0;
}

std::string ReaderDevice::LookedFor() const {
    if (!settings_.port.empty()) return settings_.port;
    auto list = [](const std::vector<UsbId>& ids) {
        std::string text;
        for (const UsbId& id : ids) text += (text.empty() ? "" : ",") + id.vid + ":" + id.pid;
        return text.empty() ? std::string("(none)") : text;
    };
    return "auto (serial ports of the USB-serial bridges " + list(settings_.usbIds) +
           "; USB modules " + list(settings_.usbModules) + ")";
}

void ReaderDevice::ReportNoReader(const std::string& why) {
    // Logged at most once for the device's lifetime.
    if (reportedNoReader_) return;
    reportedNoReader_ = true;
    common::Log(kIdCardLog)
        << "libLumarrow: no identity-card reader answers on " << LookedFor() << ": " << why
        << ". Plug the reader in, check its USB id (lsusb) against devices.ini [idcard] usb_ids= "
           "(serial bridges) or usb_modules= (USB modules), or name its port with reader=; "
           "reader=off uses the virtual card only";
}

ReaderOutcome ReaderDevice::Read(RawCard& card) {
    // The card is reset first, so a failed read leaves nothing from an earlier card.
    card = RawCard();
    // One deadline covers reconnecting and reading the card; the status check below uses the
    // session's own wait.
    const std::int64_t deadline = clock_.NowMs() + settings_.timeouts.budgetMs;
    std::string why;
    // A port that failed (unplugged, replugged on another node) is given up
    // and the reader looked for once more; a module that does not answer in
    // time is not asked a second time in the same read.
    for (int round = 0; round < 2; ++round) {
        if (!link_ && !Connect(&why, deadline)) {
            // Said once, unless a port's own line said it already.
            if (!EverFound() && portLines_ == 0) ReportNoReader(why);
            break;
        }
        SamSession session(*link_, clock_, settings_.timeouts);
        SamOutcome outcome = session.CheckStatus(&why);
        // ReadCard runs only after the status check answers kOk; otherwise the status outcome is
        // the result.
        if (outcome == SamOutcome::kOk) outcome = session.ReadCard(card, &why, deadline);
        switch (outcome) {
            case SamOutcome::kOk:
                return ReaderOutcome::kCard;
            case SamOutcome::kNoCard:
                return ReaderOutcome::kNoCard;
            // A module that reported a failure keeps its link for the next read.
            case SamOutcome::kFailed:
                common::Log(kIdCardLog) << "libLumarrow: card reader " << port_ << ": " << why;
                return ReaderOutcome::kFailed;
            case SamOutcome::kNoAnswer:
                common::Log(kIdCardLog) << "libLumarrow: card reader " << port_ << ": " << why;
                Disconnect();
                return ReaderOutcome::kNoReader;
            case SamOutcome::kLinkLost:
                common::Log(kIdCardLog) << "libLumarrow: card reader " << port_ << ": " << why;
                Disconnect();
                break;
        }
    }
    return ReaderOutcome::kNoReader;
}

std::string ReaderDevice::Describe() {
    std::string why;
    // Describe connects with a budget of its own if needed and leaves the link open for later
    // reads.
    if (!link_ && !Connect(&why, clock_.NowMs() + settings_.timeouts.budgetMs))
        return "none answers on " + LookedFor() + ": " + why +
               "; plug the reader in, check its USB id (lsusb) against usb_ids= or "
               "usb_modules=, or name its port with reader=";
    SamSession session(*link_, clock_, settings_.timeouts);
    std::string id;
    if (session.ModuleId(id, &why) != SamOutcome::kOk) id = "(unknown: " + why + ")";
    // baud_ is 0 for a USB module, so no rate is printed.
    const std::string rate = baud_ > 0 ? " at " + std::to_string(baud_) + " baud" : "";
    return port_ + rate + ", module " + id;
}

}  // namespace lumarrow
