// The WebSocket library's types as the server uses them.
#pragma once

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

using CommandServerType = websocketpp::server<websocketpp::config::asio>;
using ConnectionHandle = websocketpp::connection_hdl;
using Opcode = websocketpp::frame::opcode::value;
using MessagePtr = CommandServerType::message_ptr;
