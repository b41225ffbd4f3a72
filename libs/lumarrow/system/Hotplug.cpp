/*
 * Decodes udevd's netlink messages and fans them out to callers subscribed by subsystem.
 * ParseUdevMessage checks the fixed header and extracts four properties. Dispatch drains the
 * socket without blocking and parses each message. It copies the matching handlers out under the
 * mutex and calls them after releasing it, so a handler may subscribe or unsubscribe without
 * re-locking a held mutex.
 */
#include "system/Hotplug.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace lumarrow {
namespace {

constexpr char kPrefix[] = "libudev";  // with its NUL: 8 bytes
constexpr std::uint32_t kMagic = 0xfeedcafe;
constexpr std::size_t kMessageSize = 8192;

// udevd's header, as libudev's monitor writes it.
struct UdevHeader {
    char prefix[8];
    std::uint32_t magic;  // network order
    std::uint32_t headerSize;
    std::uint32_t propertiesOffset;
    std::uint32_t propertiesLength;
    std::uint32_t subsystemHash;
    std::uint32_t devtypeHash;
    std::uint32_t tagBloomHigh;
    std::uint32_t tagBloomLow;
};

}  // namespace

bool ParseUdevMessage(const char* data, std::size_t size, DeviceEvent& out) {
    UdevHeader header{};
    if (size < sizeof header) return false;
    std::memcpy(&header, data, sizeof header);
    if (std::memcmp(header.prefix, kPrefix, sizeof kPrefix) != 0 || ntohl(header.magic) != kMagic)
        return false;
    // Only the magic is byte-swapped; the offset and length are read in host order.
    const std::size_t offset = header.propertiesOffset, length = header.propertiesLength;
    // The checks run in this order so that size - offset cannot underflow. With size 100 and
    // offset 40, a length of 60 passes and 61 is rejected. An offset that falls inside the header
    // is refused.
    if (offset < sizeof header || offset > size || length > size - offset) return false;
    out = {};
    const char* at = data + offset;
    const char* end = at + length;
    while (at < end) {
        const char* stop = static_cast<const char*>(std::memchr(at, '\0', end - at));
        // A last field with no terminating NUL runs to the end of the block. Fields without '='
        // are skipped, and a repeated key keeps its last value.
        const std::string field(at, stop ? stop : end);
        at = stop ? stop + 1 : end;
        const std::size_t equals = field.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = field.substr(0, equals), value = field.substr(equals + 1);
        if (key == "ACTION")
            out.action = value;
        else if (key == "SUBSYSTEM")
            out.subsystem = value;
        else if (key == "DEVNAME")
            out.devname = value;
        else if (key == "DEVPATH")
            out.devpath = value;
    }
    // A message without ACTION or SUBSYSTEM counts as unparsed, although `out` has already been
    // reset.
    return !out.action.empty() && !out.subsystem.empty();
}

HotplugListener::HotplugListener(DeviceCalls& calls) : calls_(calls) { fd_ = calls_.OpenUevents(); }

HotplugListener::~HotplugListener() {
    if (fd_ >= 0) calls_.Close(fd_);
}

bool HotplugListener::Listening() const { return fd_ >= 0; }

int HotplugListener::Subscribe(const std::string& subsystem, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int id = nextId_++;
    subscriptions_[id] = {subsystem, std::move(handler)};
    return id;
}

void HotplugListener::Unsubscribe(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    subscriptions_.erase(id);
}

int HotplugListener::Dispatch() {
    if (fd_ < 0) return 0;
    std::vector<char> message(kMessageSize);
    int events = 0;
    for (;;) {
        const ssize_t length = calls_.ReceiveUevent(fd_, message.data(), message.size());
        if (length < 0) {
            if (errno == EINTR) continue;
            // Every subscriber gets a "lost" event carrying its own subscribed subsystem, so it
            // can look for itself; the loop then keeps reading.
            if (errno == ENOBUFS) {  // the socket overflowed: messages were lost
                DeviceEvent lost;
                lost.action = "lost";
                std::vector<std::pair<std::string, Handler>> all;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    for (const auto& entry : subscriptions_)
                        all.emplace_back(entry.second.subsystem, entry.second.handler);
                }
                for (auto& [subsystem, handler] : all) {
                    lost.subsystem = subsystem;
                    handler(lost);
                }
                continue;
            }
            // Any error other than EINTR and ENOBUFS ends the round here, not only EAGAIN.
            return events;  // EAGAIN: nothing more waits
        }
        DeviceEvent event;
        // Dropped messages (length 0) and unparsable ones are skipped without being counted.
        if (length == 0 || !ParseUdevMessage(message.data(), std::size_t(length), event)) continue;
        ++events;
        std::vector<Handler> handlers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& entry : subscriptions_)
                if (entry.second.subsystem == event.subsystem)
                    handlers.push_back(entry.second.handler);
        }
        for (const Handler& handler : handlers) handler(event);
    }
}

HotplugListener& TheHotplugListener() {
    // It is made on the first call, bound to whatever TheDeviceCalls returns then. A later
    // UseDeviceCalls does not reach it.
    static HotplugListener* listener = new HotplugListener(TheDeviceCalls());  // lives to the end
    return *listener;
}

}  // namespace lumarrow
