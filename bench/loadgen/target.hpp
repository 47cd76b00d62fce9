#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace loadgen {

// The server under test and the local address the generator connects from.
struct Target {
    boost::asio::ip::tcp::endpoint server;
    std::optional<boost::asio::ip::address> source; // spreads connections over 127.x addresses
    std::string publishPath = "/";
    std::string subscribePath = "/subscribe_ws";
    bool relayBody = true; // POST {"MivoStatus":...}; false: post the delivered form itself

    std::string HostHeader() const { return server.address().to_string() + ":" + std::to_string(server.port()); }
};

// Opens socket for a connection to the target, bound to the source address when there is one.
// The port is chosen at connect time, so one source address serves many servers.
boost::system::error_code OpenFor(const Target& target, boost::asio::ip::tcp::socket& socket);

} // namespace loadgen
