#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/error.hpp"
#include "platform/net/socket_count.hpp"

namespace platform::http {

// A connection taken over from the HTTP server (for a websocket): the socket, the bytes the client
// sent after the request that the server had already read, and the socket's place in the count of
// open sockets, which the new owner keeps while the socket is open.
struct HijackedConnection {
    boost::asio::ip::tcp::socket socket;
    std::string buffered;
    platform::net::SocketTicket ticket;
};

// Writes the answer that hands the connection over (a 101, the head of an event stream) whole, and
// closes the socket when that fails.
boost::asio::awaitable<Error> WriteHandOverAnswer(HijackedConnection& connection, std::string_view answer);

} // namespace platform::http
