#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace platform::net {

// "192.0.2.5:8080", "[2001:db8::1]:8080"; an IPv4 peer on a dual-stack socket reads as IPv4.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

} // namespace platform::net
