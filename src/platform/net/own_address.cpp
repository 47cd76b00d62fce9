#include "platform/net/own_address.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <net/if.h>

#include "platform/posix/unique_fd.hpp"

// The interfaces' addresses are read without a netlink socket, which getifaddrs needs: the packaged
// unit allows only AF_INET, AF_INET6 and AF_UNIX sockets. IPv4 addresses come from SIOCGIFCONF on an
// ordinary AF_INET socket, IPv6 ones from /proc/self/net/if_inet6 (the unit's ProcSubset=pid hides
// /proc/net, not the process's own view of its network namespace).

namespace platform::net {
namespace {

namespace ip = boost::asio::ip;

// Whether an IPv4 interface address (primary or secondary, of an interface up or down) is the address.
bool IsInterfaceAddressV4(const ip::address_v4& address)
{
    const posix::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe.IsOpen()) return false;
    // The kernel fills as many entries as fit; a full buffer may have cut the list, so it grows until
    // one is left over. The bound stops a runaway growth on a host with absurdly many addresses.
    constexpr std::size_t mostEntries = 1 << 16;
    std::vector<ifreq> entries(32);
    int filled = 0;
    for (;;) {
        ifconf list{};
        list.ifc_len = static_cast<int>(entries.size() * sizeof(ifreq));
        list.ifc_req = entries.data();
        if (::ioctl(probe.Get(), SIOCGIFCONF, &list) != 0) return false;
        filled = list.ifc_len / static_cast<int>(sizeof(ifreq));
        if (static_cast<std::size_t>(filled) < entries.size() || entries.size() >= mostEntries) break;
        entries.resize(entries.size() * 2);
    }
    for (int i = 0; i < filled; ++i) {
        if (entries[i].ifr_addr.sa_family != AF_INET) continue;
        sockaddr_in in{};
        std::memcpy(&in, &entries[i].ifr_addr, sizeof in);
        if (ip::address_v4(ntohl(in.sin_addr.s_addr)) == address) return true;
    }
    return false;
}

int HexDigit(char ch)
{
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Whether an IPv6 interface address is the address; its scope is not compared. Each line of if_inet6
// starts with an address as 32 hex digits.
bool IsInterfaceAddressV6(const ip::address_v6& address)
{
    std::FILE* file = std::fopen("/proc/self/net/if_inet6", "re");
    if (file == nullptr) return false; // no IPv6 in this kernel: no IPv6 address either
    const ip::address_v6::bytes_type wanted = address.to_bytes();
    bool found = false;
    char line[256];
    while (!found && std::fgets(line, sizeof line, file) != nullptr) {
        ip::address_v6::bytes_type bytes{};
        bool whole = std::strlen(line) >= 2 * bytes.size();
        for (std::size_t i = 0; whole && i < bytes.size(); ++i) {
            const int high = HexDigit(line[2 * i]), low = HexDigit(line[2 * i + 1]);
            whole = high >= 0 && low >= 0;
            bytes[i] = static_cast<unsigned char>(high * 16 + low);
        }
        found = whole && bytes == wanted;
    }
    std::fclose(file);
    return found;
}

} // namespace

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
    if (AlwaysThisHost(given)) return true;
    const ip::address address = Unmapped(given);
    return address.is_v4() ? IsInterfaceAddressV4(address.to_v4()) : IsInterfaceAddressV6(address.to_v6());
}

} // namespace platform::net
