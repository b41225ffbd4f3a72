#include "server/PageNotices.h"

#include <shared_mutex>
#include <sstream>

#include "server/ActiveClient.h"
#include "server/Outbound.h"

namespace server {

namespace {

// Sends `notice` to the active client when it is not `hdl` and asked for notices.
void NoticeActiveClient(CommandServerType* server, const ConnectionHandle& hdl,
                        const char* notice) {
    ActiveClientRecord active = CopyActiveClient();
    if (active.server != server || SameConnection(active.hdl, hdl)) return;
    std::error_code ec;
    CommandServerType::connection_ptr con = server->get_con_from_hdl(active.hdl, ec);
    if (!con || !AsksForNotices(con->get_resource())) return;
    SendText(server, active.hdl, notice, websocketpp::frame::opcode::text);
}

}  // namespace

bool AsksForNotices(const std::string& resource) {
    std::size_t query = resource.find('?');
    if (query == std::string::npos) return false;
    std::istringstream parameters(resource.substr(query + 1, resource.find('#') - query - 1));
    std::string parameter;
    while (std::getline(parameters, parameter, '&'))
        if (parameter == "notices=1") return true;
    return false;
}

void NoticeIfTaken(CommandServerType* server, const ConnectionHandle& hdl) {
    NoticeActiveClient(server, hdl, kNoticeTaken);
}

void NoticeIfClosed(CommandServerType* server, const ConnectionHandle& hdl) {
    NoticeActiveClient(server, hdl, kNoticeClosed);
}

}  // namespace server
