/*
 * Decides whether an address leads back to this host. Unmapped first turns an IPv4-mapped IPv6
 * address into plain IPv4, so that the later checks see one form. AlwaysThisHost then settles
 * loopback and unspecified addresses without a system call, and IsThisHost walks the interface
 * list for the rest.
 */
#include "platform/net/own_address.hpp"

#include <cstring>

#include <ifaddrs.h>
#include <netinet/in.h>

namespace platform::net {

boost::asio::ip::address Unmapped(const boost::asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

bool AlwaysThisHost(const boost::asio::ip::address& address)
{
    auto plain = Unmapped(address);
    return plain.is_loopback() || plain.is_unspecified();
}

bool IsThisHost(const boost::asio::ip::address& given)
{
    namespace ip = boost::asio::ip;
    if (AlwaysThisHost(given)) return true;
    const ip::address address = Unmapped(given);
    ifaddrs* interfaces = nullptr;
    // A failed lookup answers false, as if no interface had the address.
    if (::getifaddrs(&interfaces) != 0) return false;
    bool found = false;
    for (const ifaddrs* entry = interfaces; entry != nullptr && !found; entry = entry->ifa_next) {
        // getifaddrs may list an interface that has no address.
        if (entry->ifa_addr == nullptr) continue;
        if (entry->ifa_addr->sa_family == AF_INET && address.is_v4()) {
            sockaddr_in in{};
            std::memcpy(&in, entry->ifa_addr, sizeof in);
            // sin_addr is in network byte order, while address_v4 takes a host-order integer.
            found = ip::address_v4(ntohl(in.sin_addr.s_addr)) == address.to_v4();
        } else if (entry->ifa_addr->sa_family == AF_INET6 && address.is_v6()) {
            sockaddr_in6 in6{};
            std::memcpy(&in6, entry->ifa_addr, sizeof in6);
            ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, bytes.size());
            found = ip::address_v6(bytes) == address.to_v6();
        }
    }
    ::freeifaddrs(interfaces);
    return found;
}

} // namespace platform::net
