#include "platform/net/own_address.hpp"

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

} // namespace platform::net
