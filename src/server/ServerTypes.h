// The WebSocket library's types as the server uses them.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/logger/basic.hpp>
#include <websocketpp/message_buffer/alloc.hpp>
#include <websocketpp/message_buffer/message.hpp>
#include <websocketpp/server.hpp>

#include "torvane/common/LogText.h"

namespace server {

// The largest request a page may send; a larger one closes its connection.
// Replies are not bounded by it (a still of a real camera is several MiB).
constexpr std::size_t kMaxRequestSize = 1024 * 1024;

class BoundedMessage;

// A connection's message manager: makes BoundedMessages and tells the server
// when one outgrows kMaxRequestSize.
class BoundedMessageManager : public std::enable_shared_from_this<BoundedMessageManager> {
  public:
    using type = BoundedMessageManager;
    using ptr = std::shared_ptr<type>;
    using weak_ptr = std::weak_ptr<type>;
    using message_ptr = std::shared_ptr<BoundedMessage>;

    message_ptr get_message();
    message_ptr get_message(websocketpp::frame::opcode::value op, std::size_t size);
    template <typename Message>
    bool recycle(Message*) {
        return false;
    }

    // Called once, on the server thread, when a message grows too large.
    void SetOnOversize(std::function<void()> onOversize) {
        std::lock_guard<std::mutex> lock(mutex_);
        onOversize_ = std::move(onOversize);
    }
    void ReportOversize() {
        std::function<void()> report;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            report.swap(onOversize_);
        }
        if (report) report();
    }

  private:
    std::mutex mutex_;
    std::function<void()> onOversize_;
};

// The library names a message's manager as a template of the message type.
template <typename>
using MessageManagerOf = BoundedMessageManager;

// The library's message whose payload stops growing at kMaxRequestSize. The
// newer protocol's frame reader enforces the connection's size limit itself;
// the oldest draft (hybi-00) appends bytes until its end mark, with no limit,
// and is held here instead. Outgoing messages are prepared whole by
// Outbound.cpp and never appended to, so this bounds only what arrives.
class BoundedMessage : public websocketpp::message_buffer::message<MessageManagerOf> {
    using base = websocketpp::message_buffer::message<MessageManagerOf>;

  public:
    using ptr = std::shared_ptr<BoundedMessage>;
    using con_msg_man_ptr = BoundedMessageManager::ptr;

    explicit BoundedMessage(const con_msg_man_ptr& manager) : base(manager), manager_(manager) {}
    BoundedMessage(const con_msg_man_ptr& manager, websocketpp::frame::opcode::value op,
                   std::size_t size = 128)
        : base(manager, op, size), manager_(manager) {}

    void append_payload(const std::string& payload) {
        append_payload(payload.data(), payload.size());
    }
    void append_payload(const void* payload, std::size_t size) {
        if (oversized_ || get_payload().size() + size > kMaxRequestSize) {
            MarkOversized();
            return;
        }
        base::append_payload(payload, size);
    }
    bool oversized() const { return oversized_; }
    BoundedMessageManager::ptr manager() const { return manager_.lock(); }

  private:
    void MarkOversized() {
        if (oversized_) return;
        oversized_ = true;
        if (auto manager = manager_.lock()) manager->ReportOversize();
    }

    BoundedMessageManager::weak_ptr manager_;
    bool oversized_ = false;
};

inline BoundedMessageManager::message_ptr BoundedMessageManager::get_message() {
    return std::make_shared<BoundedMessage>(shared_from_this());
}

inline BoundedMessageManager::message_ptr BoundedMessageManager::get_message(
    websocketpp::frame::opcode::value op, std::size_t size) {
    return std::make_shared<BoundedMessage>(shared_from_this(), op, size);
}

// The library's logger, with the text of each line passed through LogSafe:
// its access log names request paths and headers that a client chose.
template <typename Names>
class SafeLogger : public websocketpp::log::basic<websocketpp::concurrency::basic, Names> {
    using base = websocketpp::log::basic<websocketpp::concurrency::basic, Names>;

  public:
    using base::base;
    void write(websocketpp::log::level channel, const std::string& msg) {
        if (this->dynamic_test(channel)) base::write(channel, common::LogSafe(msg));
    }
    void write(websocketpp::log::level channel, const char* msg) {
        if (this->dynamic_test(channel)) base::write(channel, common::LogSafe(msg));
    }
};

struct ServerConfig : public websocketpp::config::asio {
    using alog_type = SafeLogger<websocketpp::log::alevel>;
    using elog_type = SafeLogger<websocketpp::log::elevel>;
    struct transport_config : public websocketpp::config::asio::transport_config {
        using alog_type = ServerConfig::alog_type;
        using elog_type = ServerConfig::elog_type;
    };
    using transport_type = websocketpp::transport::asio::endpoint<transport_config>;
    using message_type = BoundedMessage;
    using con_msg_manager_type = BoundedMessageManager;
    using endpoint_msg_manager_type =
        websocketpp::message_buffer::alloc::endpoint_msg_manager<con_msg_manager_type>;
    static const std::size_t max_message_size = kMaxRequestSize;
};

using CommandServerType = websocketpp::server<ServerConfig>;
using ConnectionHandle = websocketpp::connection_hdl;
using Opcode = websocketpp::frame::opcode::value;
using MessagePtr = CommandServerType::message_ptr;

}  // namespace server
