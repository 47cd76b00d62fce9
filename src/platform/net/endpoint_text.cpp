#include "platform/net/endpoint_text.hpp"

namespace platform::net {

std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint)
{
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    // Appended rather than "[" + address.to_string(): g++ 12 warns falsely there (-Wrestrict, GCC bug 105651).
    std::string text = address.is_v6() ? "[" : "";
    text += address.to_string();
    if (address.is_v6()) text += ']';
    text += ':';
    text += std::to_string(endpoint.port());
    return text;
}

} // namespace platform::net
