#include "idcard/reader/UsbLink.h"

#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "idcard/reader/SamFrames.h"

namespace lumarrow {
namespace {

constexpr std::size_t kHeadSize = sam::kPreambleSize + 2;
constexpr int kWriteTimeoutMs = 1000;

libusb_context* Usb() {
    static libusb_context* context = [] {
        libusb_context* made = nullptr;
        return libusb_init(&made) == 0 ? made : nullptr;
    }();
    return context;
}

std::string Hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value & 0xFFFF);
    return text;
}

// The interface with the module's four bulk endpoints, or -1.
int ModuleInterface(libusb_device* device) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0) return -1;
    int found = -1;
    for (int i = 0; i < config->bNumInterfaces && found < 0; ++i) {
        for (int a = 0; a < config->interface[i].num_altsetting && found < 0; ++a) {
            const libusb_interface_descriptor& setting = config->interface[i].altsetting[a];
            int seen = 0;
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                if ((endpoint.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK) continue;
                for (std::uint8_t wanted : {kUsbRequestHeadPipe, kUsbRequestBodyPipe,
                                            kUsbAnswerHeadPipe, kUsbAnswerBodyPipe})
                    if (endpoint.bEndpointAddress == wanted) ++seen;
            }
            if (seen == 4) found = setting.bInterfaceNumber;
        }
    }
    libusb_free_config_descriptor(config);
    return found;
}

std::string NameOf(libusb_device* device, const libusb_device_descriptor& descriptor) {
    return "usb:" + Hex4(descriptor.idVendor) + ":" + Hex4(descriptor.idProduct) + "@" +
           std::to_string(libusb_get_bus_number(device)) + "-" +
           std::to_string(libusb_get_device_address(device));
}

int ErrnoOf(int usbError) {
    switch (usbError) {
        case LIBUSB_ERROR_ACCESS:
            return EACCES;
        case LIBUSB_ERROR_BUSY:
            return EBUSY;
        case LIBUSB_ERROR_NO_DEVICE:
        case LIBUSB_ERROR_NOT_FOUND:
            return ENOENT;
        default:
            return EIO;
    }
}

class LibusbPipes : public UsbPipes {
  public:
    LibusbPipes(libusb_device_handle* handle, int interface)
        : handle_(handle), interface_(interface) {}
    ~LibusbPipes() override {
        libusb_release_interface(handle_, interface_);
        libusb_close(handle_);
    }
    long Out(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size,
             int timeoutMs) override {
        return Transfer(endpoint, const_cast<std::uint8_t*>(data), size, timeoutMs);
    }
    long In(std::uint8_t endpoint, std::uint8_t* buffer, std::size_t capacity,
            int timeoutMs) override {
        return Transfer(endpoint, buffer, capacity, timeoutMs);
    }

  private:
    long Transfer(std::uint8_t endpoint, std::uint8_t* data, std::size_t size, int timeoutMs) {
        int moved = 0;
        const int result =
            libusb_bulk_transfer(handle_, endpoint, data, static_cast<int>(size), &moved,
                                 static_cast<unsigned>(std::max(timeoutMs, 1)));
        if (result == 0 || (result == LIBUSB_ERROR_TIMEOUT && moved > 0)) return moved;
        return result == LIBUSB_ERROR_TIMEOUT ? 0 : -1;
    }

    libusb_device_handle* handle_;
    int interface_;
};

}  // namespace

bool UsbBulkLink::Write(const std::uint8_t* data, std::size_t size) {
    if (size < kHeadSize) return false;
    return pipes_->Out(kUsbRequestHeadPipe, data, kHeadSize, kWriteTimeoutMs) ==
               static_cast<long>(kHeadSize) &&
           pipes_->Out(kUsbRequestBodyPipe, data + kHeadSize, size - kHeadSize, kWriteTimeoutMs) ==
               static_cast<long>(size - kHeadSize);
}

// One answer: its preamble and length from the head pipe, then as many
// bytes as the length says from the body pipe.
long UsbBulkLink::Fetch(int timeoutMs) {
    std::uint8_t head[kHeadSize];
    const long got = pipes_->In(kUsbAnswerHeadPipe, head, sizeof head, timeoutMs);
    if (got <= 0) return got;
    pending_.insert(pending_.end(), head, head + got);
    if (got != static_cast<long>(kHeadSize)) return got;
    const std::size_t length = std::size_t{head[5]} << 8 | head[6];
    std::vector<std::uint8_t> body(std::min(length, sam::kMaxAnswerLength));
    const long more = pipes_->In(kUsbAnswerBodyPipe, body.data(), body.size(), timeoutMs);
    if (more < 0) return -1;
    pending_.insert(pending_.end(), body.begin(), body.begin() + more);
    return got + more;
}

long UsbBulkLink::Read(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) {
    if (pending_.empty()) {
        const long fetched = Fetch(timeoutMs);
        if (fetched <= 0) return fetched;
    }
    const std::size_t n = std::min(capacity, pending_.size());
    std::copy(pending_.begin(), pending_.begin() + static_cast<long>(n), buffer);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
    return static_cast<long>(n);
}

bool IsUsbModuleName(const std::string& name) { return name.rfind("usb:", 0) == 0; }

std::vector<std::string> FindUsbModules(const std::vector<std::string>& ids) {
    std::vector<std::string> found;
    if (ids.empty() || Usb() == nullptr) return found;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(Usb(), &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
        const std::string id = Hex4(descriptor.idVendor) + ":" + Hex4(descriptor.idProduct);
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
        if (ModuleInterface(list[i]) >= 0) found.push_back(NameOf(list[i], descriptor));
    }
    if (list) libusb_free_device_list(list, 1);
    std::sort(found.begin(), found.end());
    return found;
}

SerialOpenResult OpenUsbModule(const std::string& name) {
    SerialOpenResult result;
    result.error = ENOENT;
    result.why = "the USB module is gone";
    if (Usb() == nullptr) return result;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(Usb(), &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0 ||
            NameOf(list[i], descriptor) != name)
            continue;
        const int interface = ModuleInterface(list[i]);
        libusb_device_handle* handle = nullptr;
        int status = interface < 0 ? LIBUSB_ERROR_NOT_FOUND : libusb_open(list[i], &handle);
        if (status == 0) {
            libusb_set_auto_detach_kernel_driver(handle, 1);
            status = libusb_claim_interface(handle, interface);
            if (status != 0) libusb_close(handle);
        }
        if (status == 0) {
            result.error = 0;
            result.why.clear();
            result.link =
                std::make_unique<UsbBulkLink>(std::make_unique<LibusbPipes>(handle, interface));
        } else {
            result.error = ErrnoOf(status);
            result.why = libusb_strerror(static_cast<libusb_error>(status));
        }
        break;
    }
    if (list) libusb_free_device_list(list, 1);
    return result;
}

}  // namespace lumarrow
