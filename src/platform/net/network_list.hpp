#pragma once

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "platform/error.hpp"

namespace platform::net {

// A list of IPv4 and IPv6 networks, for deciding which peers may do something.
//   "10.0.0.0/8", "fd00::/8"; a bare address is a single host ("192.0.2.7" = "192.0.2.7/32").
// Host bits under the prefix are ignored ("10.1.2.3/8" is 10.0.0.0/8). An IPv4 address is matched
// against the IPv4 networks only, an IPv6 address against the IPv6 networks only, except that an
// IPv4-mapped IPv6 address (::ffff:10.1.2.3, an IPv4 peer on a dual-stack socket) counts as the IPv4
// address, and a network given in that form (::ffff:10.0.0.0/104) as the IPv4 network (10.0.0.0/8).
class NetworkList {
public:
    // Every entry must be a network or an address in plain text: no blanks, no zone ("%eth0"), no
    // brackets, a prefix length in decimal without leading zeros. The first bad entry gives
    // `invalid network "<entry>"`.
    static Result<NetworkList> Parse(const std::vector<std::string>& entries);

    // Whether the address lies in one of the networks; never on an empty list. The address's zone is
    // ignored.
    bool Contains(const boost::asio::ip::address& address) const;

    // No networks: what that means (nobody, or everybody) is the caller's choice.
    bool Empty() const { return v4_.empty() && v6_.empty(); }

    // For logs: "10.0.0.0/8, 192.0.2.7/32, fd00::/8", the IPv4 networks first, each with its host
    // bits cleared; "" when empty.
    std::string Text() const;

    const std::vector<boost::asio::ip::network_v4>& Ipv4Networks() const { return v4_; }
    const std::vector<boost::asio::ip::network_v6>& Ipv6Networks() const { return v6_; }

private:
    std::vector<boost::asio::ip::network_v4> v4_;
    std::vector<boost::asio::ip::network_v6> v6_;
};

} // namespace platform::net
