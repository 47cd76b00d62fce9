#include "platform/http/event_stream.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/detail/http_date.hpp"

namespace platform::http {

namespace asio = boost::asio;

std::string EventStreamHead(const boost::beast::http::fields& extra)
{
    std::string head = "HTTP/1.1 200 OK\r\n"
                       "Content-Type: text/event-stream\r\n"
                       "Cache-Control: no-cache\r\n"
                       "Connection: close\r\n"
                       // nginx and proxies like it pass each event on at once instead of buffering.
                       "X-Accel-Buffering: no\r\n"
                       "Date: ";
    head += detail::CurrentHttpDate();
    head += "\r\n";
    for (const auto& field : extra) {
        head += field.name_string();
        head += ": ";
        head += field.value();
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

std::string EventText(std::uint64_t id, std::string_view data)
{
    std::string text = "id: ";
    text += std::to_string(id);
    text += "\ndata: ";
    text += data;
    text += "\n\n";
    return text;
}

asio::awaitable<Result<HijackedConnection>> StartEventStream(ResponseWriter& writer)
{
    std::string head = EventStreamHead(writer.SentHeader());
    auto taken = writer.Hijack();
    if (!taken) co_return taken.error();
    HijackedConnection stream = std::move(taken).value();
    // A new connection's send buffer takes the head at once; no time limit is needed.
    auto [ec, written] =
        co_await asio::async_write(stream.socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (ec) {
        boost::system::error_code ignored;
        stream.socket.close(ignored);
        co_return Error::New("writing the event stream head failed: " + ec.message());
    }
    stream.buffered.clear();
    co_return stream;
}

} // namespace platform::http
