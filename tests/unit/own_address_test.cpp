#include <cstring>
#include <vector>

#include <ifaddrs.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "platform/net/own_address.hpp"

namespace {

namespace ip = boost::asio::ip;

// Every interface address as getifaddrs (over netlink) sees it: what IsThisHost, which reads them
// another way, has to agree with.
std::vector<ip::address> NetlinkAddresses()
{
    std::vector<ip::address> addresses;
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0) return addresses;
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            sockaddr_in in{};
            std::memcpy(&in, entry->ifa_addr, sizeof in);
            addresses.push_back(ip::address_v4(ntohl(in.sin_addr.s_addr)));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 in6{};
            std::memcpy(&in6, entry->ifa_addr, sizeof in6);
            ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, bytes.size());
            addresses.push_back(ip::address_v6(bytes));
        }
    }
    ::freeifaddrs(interfaces);
    return addresses;
}

bool Listed(const std::vector<ip::address>& addresses, const ip::address& address)
{
    for (const auto& listed : addresses) {
        if (listed == address) return true;
    }
    return false;
}

TEST(IsThisHost, AgreesWithTheInterfaceListOfNetlink)
{
    const auto addresses = NetlinkAddresses();
    ASSERT_FALSE(addresses.empty());
    for (const auto& address : addresses) {
        EXPECT_TRUE(platform::net::IsThisHost(address)) << address.to_string();
        if (address.is_v4()) {
            EXPECT_TRUE(platform::net::IsThisHost(ip::make_address_v6(ip::v4_mapped, address.to_v4())))
                << address.to_string() << " as an IPv4-mapped address";
        }
    }
    // Documentation addresses that no interface here holds, and neighbours of each address held.
    std::vector<ip::address> others{ip::make_address("203.0.113.77"), ip::make_address("2001:db8::77")};
    for (const auto& address : addresses) {
        if (address.is_v4()) others.push_back(ip::address_v4(address.to_v4().to_uint() ^ 1));
        else {
            auto bytes = address.to_v6().to_bytes();
            bytes[15] ^= 1;
            others.push_back(ip::address_v6(bytes));
        }
    }
    for (const auto& address : others) {
        if (Listed(addresses, address) || platform::net::AlwaysThisHost(address)) continue;
        EXPECT_FALSE(platform::net::IsThisHost(address)) << address.to_string();
    }
}

TEST(IsThisHost, LoopbackAndUnspecifiedAddressesWhateverTheInterfaces)
{
    for (const char* text : {"127.0.0.1", "127.8.9.10", "::1", "0.0.0.0", "::", "::ffff:127.0.0.1"}) {
        EXPECT_TRUE(platform::net::IsThisHost(ip::make_address(text))) << text;
    }
}

} // namespace
