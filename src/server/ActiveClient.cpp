#include "server/ActiveClient.h"

#include <mutex>

#include "server/FrameSlots.h"
#include "server/PageNotices.h"
#include "server/PreviewScaler.h"

namespace server {

namespace {

// The record outlives static destruction on purpose: a camera library thread
// may still deliver a frame while the process exits.
struct ActiveClientState {
    std::mutex lock;
    ActiveClientRecord record;
};

ActiveClientState& State() {
    static ActiveClientState* state = new ActiveClientState;
    return *state;
}

std::atomic<CommandServerType*> g_replyServer{nullptr};

}  // namespace

bool SameConnection(const ConnectionHandle& a, const ConnectionHandle& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

void SetReplyServer(CommandServerType* server) { g_replyServer = server; }

CommandServerType* ReplyServer() { return g_replyServer.load(); }

void SetActiveClient(CommandServerType* server, ConnectionHandle hdl, Opcode opcode) {
    std::lock_guard<std::mutex> lock(State().lock);
    ActiveClientRecord& activeClient = State().record;
    // A connection keeps its frame slots across InitCamLibs; a new one gets
    // its own, so a stalled page cannot hold up another.
    if (!activeClient.frames || !SameConnection(activeClient.hdl, hdl))
        activeClient.frames = std::make_shared<FrameSlots>();
    std::error_code ec;
    CommandServerType::connection_ptr con = server->get_con_from_hdl(hdl, ec);
    activeClient.standardFraming = con && !con->get_request_header("Sec-WebSocket-Version").empty();
    activeClient.notices = con && AsksForNotices(con->get_resource());
    activeClient.previewWidth = con ? AskedPreviewWidth(con->get_resource()) : 0;
    activeClient.server = server;
    activeClient.hdl = std::move(hdl);
    activeClient.opcode = opcode;
}

void ClearActiveClient() {
    std::lock_guard<std::mutex> lock(State().lock);
    State().record.server = nullptr;
}

ActiveClientRecord CopyActiveClient() {
    std::lock_guard<std::mutex> lock(State().lock);
    return State().record;
}

std::shared_mutex& ServerLifetimeLock() {
    static std::shared_mutex* lock = new std::shared_mutex;
    return *lock;
}

}  // namespace server
