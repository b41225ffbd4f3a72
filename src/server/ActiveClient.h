// The active client: the connection that sent the last InitCamLib, to which
// every handler reply and video frame goes. Written only on the server
// thread; read on the GUI thread and the camera library's thread, always by
// copying the record under its lock.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>

#include "server/ServerTypes.h"

namespace server {

class FrameSlots;

struct ActiveClientRecord {
    CommandServerType* server = nullptr;  // null: no client, every send is skipped
    ConnectionHandle hdl;
    Opcode opcode = websocketpp::frame::opcode::text;
    // Video frames in flight to this connection (see Outbound.cpp).
    std::shared_ptr<FrameSlots> frames;
    // Whether the connection frames messages as RFC 6455 and its drafts 7
    // and 8 do; only the oldest draft, hybi-00, frames them otherwise.
    bool standardFraming = true;
    // Whether the connection asked for notices ("notices=1", PageNotices.h).
    bool notices = false;
    // The width the page shows its preview at ("previewWidth=N",
    // PreviewScaler.h); 0: the camera's own frames.
    int previewWidth = 0;
};

// \context server thread
void SetActiveClient(CommandServerType* server, ConnectionHandle hdl, Opcode opcode);
// Clears the server reference only. \context server thread
void ClearActiveClient();

ActiveClientRecord CopyActiveClient();

// Whether two handles name the same connection.
bool SameConnection(const ConnectionHandle& a, const ConnectionHandle& b);

// The server that replies go through while it runs; null before it runs and
// once it is retired (under the exclusive ServerLifetimeLock). Written on the
// server thread, read by every sender.
void SetReplyServer(CommandServerType* server);
CommandServerType* ReplyServer();

// Held shared by every sender for the whole send, and exclusively by the
// server thread while it retires the client before destroying the server, so
// that no send ever reaches a destroyed server.
std::shared_mutex& ServerLifetimeLock();

}  // namespace server
