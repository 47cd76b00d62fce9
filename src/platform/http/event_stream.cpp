/*
 * Builds the text of an event stream and starts one on a connection taken from the server.
 * StartEventStream composes the head from the fields the writer has collected, takes the
 * connection over, then writes the head, so the caller gets the connection only once the head is
 * out. EventText makes the text of a single event, closed by the blank line that tells the peer
 * the event is complete.
 */
#include "platform/http/event_stream.hpp"

#include <utility>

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

std::string EventText(std::string_view id, std::string_view data)
{
    std::string text = "id: ";
    text += id;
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
    // On failure the socket is already closed by WriteHandOverAnswer, so the error alone goes
    // back.
    if (Error failed = co_await WriteHandOverAnswer(stream, head)) {
        co_return Error::Wrap("writing the event stream head failed: ", failed);
    }
    stream.buffered.clear();
    co_return stream;
}

} // namespace platform::http
