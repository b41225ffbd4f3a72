#include "ActiveClient.h"

#include <mutex>

std::shared_ptr<FrameSlots> MakeFrameSlots();

namespace {

std::mutex activeClientLock;
ActiveClientRecord activeClient;

bool SameConnection(const ConnectionHandle& a, const ConnectionHandle& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

void SetActiveClient(CommandServerType* server, ConnectionHandle hdl, Opcode opcode) {
    std::lock_guard<std::mutex> lock(activeClientLock);
    // A connection keeps its frame slots across InitCamLibs; a new one gets
    // its own, so a stalled page cannot hold up another.
    if (!activeClient.frames || !SameConnection(activeClient.hdl, hdl))
        activeClient.frames = MakeFrameSlots();
    activeClient.server = server;
    activeClient.hdl = std::move(hdl);
    activeClient.opcode = opcode;
}

void ClearActiveClient() {
    std::lock_guard<std::mutex> lock(activeClientLock);
    activeClient.server = nullptr;
}

ActiveClientRecord CopyActiveClient() {
    std::lock_guard<std::mutex> lock(activeClientLock);
    return activeClient;
}

std::shared_mutex& ServerLifetimeLock() {
    static std::shared_mutex lock;
    return lock;
}
