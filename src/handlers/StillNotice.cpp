#include "handlers/StillNotice.h"

#include <dlfcn.h>

#include "commands/Request.h"
#include "server/Outbound.h"
#include "torvane/common/Cp936.h"

namespace handlers {

namespace {

using StillFallbackFunc = const char* (*)(int index);

// Beyond the library contract, so looked up rather than linked.
StillFallbackFunc StillFallbackFunction() {
    static const StillFallbackFunc function =
        reinterpret_cast<StillFallbackFunc>(::dlsym(RTLD_DEFAULT, "LumarrowStillFallback"));
    return function;
}

}  // namespace

std::string StillNoticeText(const char* why) {
    if (why == nullptr || *why == '\0') return {};
    return kNoticeStillPrefix + common::Cp936ToUtf8(why);
}

void NoticeIfStillFellBack(const commands::Request& request) {
    const StillFallbackFunc fallback = StillFallbackFunction();
    if (fallback == nullptr) return;
    const std::string text = StillNoticeText(fallback(request.index));
    if (!text.empty()) server::SendNoticeToClient(request, text);
}

}  // namespace handlers
