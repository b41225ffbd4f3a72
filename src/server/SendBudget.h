// One budget for everything the server holds unsent, across all connections:
// replies, video frames and pongs. A page that stops reading cannot make the
// service hold more than the budget, however many connections it opens; the
// connection over its share is closed, and the others go on.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

#include "server/ServerTypes.h"

namespace server {

// Unless conf.ini says otherwise (send_queue_mb).
constexpr std::size_t kDefaultSendBudget = std::size_t{512} * 1024 * 1024;

// Which connections to close so that `adding` more bytes for connection
// `sender` fit `budget`, given what each holds unsent (`unsent`, `sender` an
// index into it). None while everything fits. Else a connection's share is
// the budget divided among those holding unsent data (the sender counted):
// the sender alone when it would pass its share, else the others over their
// share, largest first, until the rest fits.
struct OverShare {
    std::vector<std::size_t> closing;
    std::size_t share = 0;
};
OverShare ConnectionsOverShare(const std::vector<std::size_t>& unsent, std::size_t sender,
                               std::size_t adding, std::size_t budget);

class SendBudget {
  public:
    void SetLimit(std::size_t bytes);
    std::size_t Limit() const;

    // Open connections, whose unsent data counts. \context server thread
    void Add(const CommandServerType::connection_ptr& con);
    void Remove(const CommandServerType::connection_ptr& con);

    // Whether `adding` more bytes for `con` fit. When they do not, the
    // connections over their share are closed (with a line on standard
    // error each), `con` itself only when `mayClose`; true when `con` may
    // send. \context any thread
    bool Admit(CommandServerType* server, const CommandServerType::connection_ptr& con,
               std::size_t adding, bool mayClose);

    // Answers a ping on the server thread: one pong per connection at a time,
    // counted in the budget; a ping while the last pong is unsent goes
    // unanswered (the pong on its way answers it). \context server thread
    void AnswerPing(CommandServerType* server, const CommandServerType::connection_ptr& con,
                    const std::string& payload);

  private:
    // Whether every open connection's unsent bytes and `adding` more for
    // `con` fit the limit: the common case, counted without building the
    // lists that choosing whom to close needs. Call with mutex_ held.
    bool EverythingFits(const CommandServerType::connection_ptr& con, std::size_t adding) const;

    struct Entry {
        std::weak_ptr<CommandServerType::connection_type> con;
        MessagePtr pong;
    };
    mutable std::mutex mutex_;
    std::size_t limit_ = kDefaultSendBudget;
    std::map<const void*, Entry> open_;
};

// The server's one budget. \context any thread
SendBudget& TheSendBudget();

}  // namespace server
