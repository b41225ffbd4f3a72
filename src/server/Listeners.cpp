#include "server/Listeners.h"

#include <fcntl.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <iostream>

#include "server/ActiveClient.h"
#include "torvane/common/Log.h"

namespace server {

namespace {

const common::LogTopic kLog("server");

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// After a failed accept (no descriptor left), the next one waits this long.
constexpr std::chrono::milliseconds kAcceptRetry{100};

}  // namespace

std::vector<address> ListenAddresses(const std::string& host) {
    boost::system::error_code ec;
    address primary = boost::asio::ip::make_address(host, ec);
    if (ec) primary = address_v4::loopback();
    std::vector<address> addresses{primary};
    if (primary == address(address_v4::loopback()) || primary == address(address_v4::any()))
        addresses.emplace_back(address_v6::loopback());
    else if (primary == address(address_v6::loopback()))
        addresses.emplace_back(address_v4::loopback());
    return addresses;
}

HeldLoopback HeldBy(const std::vector<address>& addresses, int port) {
    HeldLoopback held;
    held.port = port;
    for (const address& a : addresses) {
        if (a == address(address_v4::loopback()) || a == address(address_v4::any())) held.v4 = true;
        if (a == address(address_v6::loopback())) held.v6 = true;
        if (a == address(address_v6::any())) held.v4 = held.v6 = true;
    }
    return held;
}

std::string UnheldOwnPages(const HeldLoopback& held) {
    std::vector<std::string> names;
    for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
        if (!held.HoldsName(name)) names.push_back(name);
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += "http(s)://" + names[i] + ":" + std::to_string(held.port);
    }
    return text;
}

boost::system::error_code Listeners::Listen(const address& where, int port) {
    boost::asio::ip::tcp::endpoint endpoint(where, static_cast<unsigned short>(port & 0xFFFF));
    auto acceptor = std::make_unique<Acceptor>(server_.get_io_service());
    boost::system::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (ec) return ec;
    // No program the service starts inherits the listening socket.
    fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
    acceptor->set_option(Acceptor::reuse_address(true), ec);
    // [::] takes IPv4 too; [::1] is IPv6 alone.
    if (where.is_v6()) acceptor->set_option(boost::asio::ip::v6_only(!where.is_unspecified()), ec);
    acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) return ec;
    acceptors_.push_back(std::move(acceptor));
    addresses_.push_back(where);
    return {};
}

void Listeners::StartAccepting() {
    for (auto& acceptor : acceptors_) AcceptNext(*acceptor);
}

void Listeners::AcceptNext(Acceptor& acceptor) {
    CommandServerType::connection_ptr con = server_.get_connection();
    acceptor.async_accept(con->get_raw_socket(),
                          [this, &acceptor, con](const boost::system::error_code& ec) {
                              Accepted(acceptor, con, ec);
                          });
}

void Listeners::Accepted(Acceptor& acceptor, const CommandServerType::connection_ptr& con,
                         const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) {
        con->terminate({});  // the listening socket closed
        return;
    }
    if (ec || Paused()) {
        // Never left waiting in the backlog: the client learns at once.
        con->terminate({});
    } else {
        con->start();
    }
    if (!ec) {
        AcceptNext(acceptor);
        return;
    }
    common::Log(kLog) << "accepting a connection failed: " << ec.message();
    auto timer =
        std::make_shared<boost::asio::steady_timer>(server_.get_io_service(), kAcceptRetry);
    timer->async_wait([this, &acceptor, timer](const boost::system::error_code& waited) {
        if (!waited) AcceptNext(acceptor);
    });
}

void Listeners::Pause(const ConnectionHandle& asker) {
    bool known = std::any_of(askers_.begin(), askers_.end(),
                             [&](const ConnectionHandle& h) { return SameConnection(h, asker); });
    if (!known) askers_.push_back(asker);
    std::cout << "stop-listening: new connections are closed at once until the connection that "
                 "asked closes"
              << std::endl;
}

void Listeners::ConnectionClosed(const ConnectionHandle& hdl) {
    if (askers_.empty()) return;
    askers_.erase(std::remove_if(askers_.begin(), askers_.end(),
                                 [&](const ConnectionHandle& h) {
                                     return SameConnection(h, hdl) || h.expired();
                                 }),
                  askers_.end());
    if (askers_.empty()) std::cout << "listening again" << std::endl;
}

void Listeners::Close() {
    for (auto& acceptor : acceptors_) {
        boost::system::error_code ignored;
        acceptor->close(ignored);
    }
}

}  // namespace server
