// Cameras on one USB bus share its bandwidth: when one stops streaming, or
// goes, another that had to step down may take its preferred mode again.
//
// \context Thread-safe.
#pragma once

#include <string>

namespace lumarrow {

// The bus of a USB position as sysfs names it: "1" for "1-2.3"; empty when
// the position is not one.
std::string UsbBusOf(const std::string& busPosition);
// The bus of a device from its sysfs path (".../usb1/1-2/..."); empty when
// the path has none.
std::string UsbBusOfDevicePath(const std::string& devpath);

// A camera of this library on `bus` stopped streaming.
void NoteBusReleased(const std::string& bus);
// How many times cameras on `bus` stopped streaming so far.
unsigned long BusReleases(const std::string& bus);

}  // namespace lumarrow
