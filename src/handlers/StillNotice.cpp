#include "handlers/StillNotice.h"

#include <dlfcn.h>

#include <mutex>
#include <shared_mutex>

#include "server/ActiveClient.h"
#include "server/Outbound.h"
#include "server/PageNotices.h"

namespace {

using StillFallbackFunc = const char* (*)(int index);

// Beyond the library contract, so looked up rather than linked.
StillFallbackFunc StillFallbackFunction() {
    static const StillFallbackFunc function =
        reinterpret_cast<StillFallbackFunc>(::dlsym(RTLD_DEFAULT, "LumarrowStillFallback"));
    return function;
}

// Sends `text` to the active client when it asked for notices.
void SendToPageThatAsked(const std::string& text) {
    std::shared_lock<std::shared_mutex> alive(ServerLifetimeLock());
    ActiveClientRecord active = CopyActiveClient();
    if (active.server == nullptr) return;
    std::error_code ec;
    CommandServerType::connection_ptr con = active.server->get_con_from_hdl(active.hdl, ec);
    if (!con || !AsksForNotices(con->get_resource())) return;
    SendText(active.server, active.hdl, text, websocketpp::frame::opcode::text);
}

}  // namespace

std::string StillNoticeText(const char* why) {
    if (why == nullptr || *why == '\0') return {};
    return kNoticeStillPrefix + AnsiToUtf8(why);
}

void NoticeIfStillFellBack(int index) {
    const StillFallbackFunc fallback = StillFallbackFunction();
    if (fallback == nullptr) return;
    const std::string text = StillNoticeText(fallback(index));
    if (!text.empty()) SendToPageThatAsked(text);
}
