// The server's listening sockets: the listening address and, on a loopback
// service, the other loopback address too, so that no other user can take
// the port on the address a browser tries first for "localhost". Also what
// "stop-listening" does: the port stays bound, and new connections are
// accepted and closed at once until the connection that asked closes.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>
#include <vector>

#include "server/AccessRules.h"
#include "server/ServerTypes.h"

namespace server {

// The addresses the service listens on for `host`: `host` itself first (the
// one it cannot run without), then the other loopback address when `host`
// is 127.0.0.1 or 0.0.0.0 ([::1]) or ::1 (127.0.0.1). An address that does
// not parse is 127.0.0.1.
std::vector<boost::asio::ip::address> ListenAddresses(const std::string& host);

// Which loopback addresses listening on `addresses` holds on `port`
// (0.0.0.0 holds 127.0.0.1, :: both).
HeldLoopback HeldBy(const std::vector<boost::asio::ip::address>& addresses, int port);

// The own-page origins that `held` does not vouch for, as one text for a log
// line or --check ("http(s)://localhost:39830 and http(s)://[::1]:39830");
// empty when every own page is held.
std::string UnheldOwnPages(const HeldLoopback& held);

// \context server thread, all of it
class Listeners {
  public:
    explicit Listeners(CommandServerType& server) : server_(server) {}
    Listeners(const Listeners&) = delete;
    Listeners& operator=(const Listeners&) = delete;

    // Binds and listens on `address`, port `port`; the error when it cannot.
    boost::system::error_code Listen(const boost::asio::ip::address& address, int port);

    // Accepts connections on every socket listened on; each starts as a
    // connection of the server, or is closed at once while paused.
    void StartAccepting();

    // "stop-listening" from `asker`: new connections are closed at once until
    // every connection that asked has closed.
    void Pause(const ConnectionHandle& asker);
    bool Paused() const { return !askers_.empty(); }

    // A connection closed; the last asker's close resumes accepting.
    void ConnectionClosed(const ConnectionHandle& hdl);

    // Closes the listening sockets (before the server goes).
    void Close();

    const std::vector<boost::asio::ip::address>& Addresses() const { return addresses_; }

  private:
    using Acceptor = boost::asio::ip::tcp::acceptor;
    void AcceptNext(Acceptor& acceptor);
    void Accepted(Acceptor& acceptor, const CommandServerType::connection_ptr& con,
                  const boost::system::error_code& ec);

    CommandServerType& server_;
    std::vector<std::unique_ptr<Acceptor>> acceptors_;
    std::vector<boost::asio::ip::address> addresses_;
    std::vector<ConnectionHandle> askers_;
};

}  // namespace server
