/*
 * Derives a USB bus number from a sysfs position or device path, and counts per bus, under one
 * mutex, how often a camera there stopped streaming.
 */
#include "sources/v4l2/UsbBus.h"

#include <cctype>
#include <map>
#include <mutex>

namespace lumarrow {
namespace {

std::mutex mutex;
std::map<std::string, unsigned long> releases;

bool AllDigits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

std::string UsbBusOf(const std::string& busPosition) {
    const std::string bus = busPosition.substr(0, busPosition.find('-'));
    // The bus is the text before the first dash, and it counts only when a dash exists and that
    // text is all digits. "1-2.3" gives "1"; "12" or "usb1-2" give empty.
    return bus.size() < busPosition.size() && AllDigits(bus) ? bus : std::string();
}

std::string UsbBusOfDevicePath(const std::string& devpath) {
    // Each "/usb" is tried in turn, and the first one followed only by digits up to the next slash
    // wins.
    for (std::size_t at = devpath.find("/usb"); at != std::string::npos;
         at = devpath.find("/usb", at + 1)) {
        const std::size_t end = devpath.find('/', at + 1);
        const std::string number =
            devpath.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
        if (AllDigits(number)) return number;
    }
    return {};
}

void NoteBusReleased(const std::string& bus) {
    if (bus.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    ++releases[bus];
}

unsigned long BusReleases(const std::string& bus) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = releases.find(bus);
    return it == releases.end() ? 0 : it->second;
}

}  // namespace lumarrow
