// Readers whose security module sits behind a USB bulk interface instead of
// a USB-serial bridge. The module speaks the same frames; the public
// description of its USB side ("公安部身份证阅读器模块SAM通讯协议", table 2 and
// tables 5-8) splits each frame over two pipes each way: a request's
// preamble and length go out on endpoint 0x02, its command, parameter, data
// and checksum on 0x06; an answer's preamble and length come in on 0x81,
// its status, data and checksum on 0x85. Public readers drive them through
// libusb (e.g. the IDRUSB class of public reader code, with the same four
// endpoints).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "idcard/reader/SerialLink.h"

namespace lumarrow {

constexpr std::uint8_t kUsbRequestHeadPipe = 0x02, kUsbRequestBodyPipe = 0x06;
constexpr std::uint8_t kUsbAnswerHeadPipe = 0x81, kUsbAnswerBodyPipe = 0x85;

// The four bulk pipes of one module (libusb, or a fake in tests).
class UsbPipes {
  public:
    virtual ~UsbPipes() = default;
    // Bytes moved, 0 when the time ran out, -1 when the device is gone.
    virtual long Out(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size,
                     int timeoutMs) = 0;
    virtual long In(std::uint8_t endpoint, std::uint8_t* buffer, std::size_t capacity,
                    int timeoutMs) = 0;
};

// The byte link over the pipes: a request is split as the module wants it,
// an answer's two pieces are joined into the byte stream the frame reader
// expects.
class UsbBulkLink : public ByteLink {
  public:
    explicit UsbBulkLink(std::unique_ptr<UsbPipes> pipes) : pipes_(std::move(pipes)) {}

    bool Write(const std::uint8_t* data, std::size_t size) override;
    long Read(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) override;
    void Discard() override { pending_.clear(); }

  private:
    long Fetch(int timeoutMs);

    std::unique_ptr<UsbPipes> pipes_;
    std::deque<std::uint8_t> pending_;
};

// "usb:vvvv:pppp" names in a candidate list are USB modules.
bool IsUsbModuleName(const std::string& name);

// The attached devices with one of `ids` ("vvvv:pppp", lower-case) whose
// interface has the module's four bulk endpoints, as "usb:vvvv:pppp@B-A"
// (bus and address). Empty when libusb cannot start.
std::vector<std::string> FindUsbModules(const std::vector<std::string>& ids);

// Opens a module found by FindUsbModules; the error is an errno-like code
// (EACCES, EBUSY, ENOENT) with its text.
SerialOpenResult OpenUsbModule(const std::string& name);

}  // namespace lumarrow
