/*
 * Prepares a TCP socket for connecting: opens it in the server's address family and, when a source
 * is given, binds it there with port 0.
 */
#include "target.hpp"

#include <netinet/in.h>

namespace loadgen {

boost::system::error_code OpenFor(const Target& target, boost::asio::ip::tcp::socket& socket)
{
    boost::system::error_code ec;
    socket.open(target.server.protocol(), ec);
    if (ec || !target.source) return ec;
    int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    socket.bind(boost::asio::ip::tcp::endpoint(*target.source, 0), ec);
    return ec;
}

} // namespace loadgen
