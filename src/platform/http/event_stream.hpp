#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include "platform/error.hpp"
#include "platform/http/hijacked_connection.hpp"
#include "platform/http/response_writer.hpp"

namespace platform::http {

// An answer that streams events (text/event-stream) for as long as its connection lasts. It has no
// length and no chunks: the stream ends with the connection ("Connection: close"), which every HTTP
// version and proxy understands, and each event reaches the peer as written, with nothing around it.

// The head of such an answer: 200, the event stream's own fields, Date, and the extra fields (those a
// handler's writer collected, such as the cross-origin ones).
std::string EventStreamHead(const boost::beast::http::fields& extra);

// One event: "id: <id>\ndata: <data>\n\n"; neither holds a line break.
std::string EventText(std::string_view id, std::string_view data);

// A comment, which the peer ignores: it keeps an idle stream, and the proxies on its way, from timing out.
inline constexpr std::string_view keepAliveComment = ": keep-alive\n\n";

// Takes the connection over from the server and writes the head on it, with the fields the writer
// has collected. What the client sent after the request is dropped: nothing it sends means anything.
boost::asio::awaitable<Result<HijackedConnection>> StartEventStream(ResponseWriter& writer);

} // namespace platform::http
