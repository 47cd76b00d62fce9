#pragma once

#include <boost/asio/ip/address.hpp>

namespace platform::net {

// The address itself, or the IPv4 address that an IPv4-mapped IPv6 address stands for.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& address);

// Loopback (127.0.0.0/8, ::1) or unspecified (0.0.0.0, ::), also in IPv4-mapped form: an address that
// reaches this host whatever its interfaces are.
bool AlwaysThisHost(const boost::asio::ip::address& address);

// Whether a connection to this address would reach this host itself: AlwaysThisHost, or an address of
// one of this host's interfaces (looked up on each call, since interfaces come and go). The lookup needs
// no netlink socket, so it works where only AF_INET, AF_INET6 and AF_UNIX sockets may be made; when
// the interfaces cannot be read at all, only AlwaysThisHost addresses are this host.
bool IsThisHost(const boost::asio::ip::address& address);

} // namespace platform::net
