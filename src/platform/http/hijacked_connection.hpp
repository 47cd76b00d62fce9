#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace platform::http {

// A connection taken over from the HTTP server (for a websocket): the socket, and the bytes the
// client sent after the request that the server had already read.
struct HijackedConnection {
    boost::asio::ip::tcp::socket socket;
    std::string buffered;
};

} // namespace platform::http
