/*
 * Keeps one count of the bytes all open WebSocket connections hold unsent, and decides before each
 * send whether more fits the limit. Add and Remove keep the registry under one mutex. Admit first
 * totals everything cheaply; only when that is over the limit does it gather each open
 * connection's buffered amount and let ConnectionsOverShare choose whom to close. AnswerPing sends
 * pongs through the same Admit and keeps the last pong per connection, so that only one waits at a
 * time.
 */
#include "server/SendBudget.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <iostream>
#include <numeric>
#include <string>

#include "server/Outbound.h"
#include "torvane/common/Log.h"

namespace server {

namespace {

const common::LogTopic kLog("server");

// Ends a connection at once on the server thread: its unsent data is freed
// with it, instead of waiting behind a closing handshake the peer never reads.
void Terminate(CommandServerType* server, const ConnectionHandle& hdl) {
    // Posted, not run here: Admit calls this with the budget's mutex held. The handle is looked up
    // again when the task runs, so a connection already gone or closed is left alone.
    boost::asio::post(server->get_io_service(), [server, hdl] {
        std::error_code ec;
        CommandServerType::connection_ptr con = server->get_con_from_hdl(hdl, ec);
        if (con && con->get_state() != websocketpp::session::state::closed)
            con->terminate(
                websocketpp::error::make_error_code(websocketpp::error::send_queue_full));
    });
}

void LogClosed(std::size_t unsent, std::size_t adding, std::size_t share, std::size_t limit) {
    common::Log(kLog) << "closed a connection that is not reading its replies: " << unsent
                      << " bytes unsent, " << adding << " more, over its share " << share
                      << " of the limit " << limit << " for all connections";
}

}  // namespace

OverShare ConnectionsOverShare(const std::vector<std::size_t>& unsent, std::size_t sender,
                               std::size_t adding, std::size_t budget) {
    OverShare over;
    // Starts from `adding`, so the total is what would be unsent after this send.
    std::size_t total = std::accumulate(unsent.begin(), unsent.end(), adding);
    if (total <= budget) return over;
    std::size_t holders = 0;
    for (std::size_t i = 0; i < unsent.size(); ++i)
        if (unsent[i] > 0 || i == sender) ++holders;
    over.share = budget / holders;
    if (unsent[sender] + adding > over.share) {
        over.closing = {sender};
        return over;
    }
    // Example: unsent {300, 0, 100}, sender 1, adding 50, budget 400. The total is 450 and holders
    // is 3, since the idle sender is counted, so the share is 133. The sender's 0 + 50 fits that
    // share, so connection 0 is closed, which leaves 150, and the loop stops.
    std::vector<std::size_t> order(unsent.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return unsent[a] > unsent[b]; });
    for (std::size_t i : order) {
        // Connections at or under their share are never closed here, even when the total still
        // exceeds the budget.
        if (total <= budget || unsent[i] <= over.share) break;
        over.closing.push_back(i);
        total -= unsent[i];
    }
    return over;
}

void SendBudget::SetLimit(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = bytes;
}

std::size_t SendBudget::Limit() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return limit_;
}

void SendBudget::Add(const CommandServerType::connection_ptr& con) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_[con.get()] = Entry{con, nullptr};
}

void SendBudget::Remove(const CommandServerType::connection_ptr& con) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(con.get());
}

bool SendBudget::EverythingFits(const CommandServerType::connection_ptr& con,
                                std::size_t adding) const {
    std::size_t total = adding;
    bool counted = false;
    for (const auto& entry : open_) {
        CommandServerType::connection_ptr other = entry.second.con.lock();
        if (!other || other->get_state() != websocketpp::session::state::open) continue;
        counted = counted || other == con;
        total += other->get_buffered_amount();
    }
    // A sender that is unregistered or not in the open state was skipped above, and is counted
    // here once.
    if (!counted) total += con->get_buffered_amount();
    return total <= limit_;
}

bool SendBudget::Admit(CommandServerType* server, const CommandServerType::connection_ptr& con,
                       std::size_t adding, bool mayClose) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (EverythingFits(con, adding)) return true;
    std::vector<CommandServerType::connection_ptr> cons;
    std::vector<std::size_t> unsent;
    std::size_t sender = 0;
    for (const auto& [key, entry] : open_) {
        CommandServerType::connection_ptr other = entry.con.lock();
        if (!other || other->get_state() != websocketpp::session::state::open) continue;
        if (other == con) sender = cons.size();
        cons.push_back(other);
        unsent.push_back(other->get_buffered_amount());
    }
    if (sender >= cons.size() || cons[sender] != con) {  // not registered: counted alone
        sender = cons.size();
        cons.push_back(con);
        unsent.push_back(con->get_buffered_amount());
    }
    OverShare over = ConnectionsOverShare(unsent, sender, adding, limit_);
    for (std::size_t i : over.closing) {
        // The sender is only ever closed alone, so returning here has terminated no other
        // connection.
        if (i == sender && !mayClose) return false;
        LogClosed(unsent[i], i == sender ? adding : 0, over.share, limit_);
        Terminate(server, cons[i]->get_handle());
    }
    // Others closed to make room leave the sender free to send.
    return std::find(over.closing.begin(), over.closing.end(), sender) == over.closing.end();
}

void SendBudget::AnswerPing(CommandServerType* server, const CommandServerType::connection_ptr& con,
                            const std::string& payload) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto entry = open_.find(con.get());
        if (entry == open_.end()) return;
        // The connection still holds the last pong: it has not been written.
        if (entry->second.pong && entry->second.pong.use_count() > 1) return;
    }
    // The pong counts against the budget like any other send, and may close this connection
    // itself.
    if (!Admit(server, con, payload.size(), true)) return;
    MessagePtr pong = con->get_message(websocketpp::frame::opcode::pong, payload.size());
    PrepareMessage(pong, true, websocketpp::frame::opcode::pong, "", payload.data(),
                   payload.size());
    std::error_code ec = con->send(pong);
    if (ec) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto entry = open_.find(con.get());
    // Kept after a successful send, so that the check above can see from use_count whether another
    // owner still holds this pong.
    if (entry != open_.end()) entry->second.pong = pong;
}

SendBudget& TheSendBudget() {
    // Allocated once and never deleted, so no destructor runs on it at exit.
    static SendBudget* budget = new SendBudget;
    return *budget;
}

}  // namespace server
