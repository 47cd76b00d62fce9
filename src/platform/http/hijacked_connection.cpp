#include "platform/http/hijacked_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace platform::http {

namespace asio = boost::asio;

asio::awaitable<Error> WriteHandOverAnswer(HijackedConnection& connection, std::string_view answer)
{
    // A new connection's send buffer takes a head at once; no time limit is needed.
    auto [ec, written] =
        co_await asio::async_write(connection.socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return Error();
    boost::system::error_code ignored;
    connection.socket.close(ignored);
    co_return Error::New(ec.message());
}

} // namespace platform::http
