#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"
#include "platform/http/hijacked_connection.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"

namespace platform::websocket {

// The server side of the opening handshake. The request is checked in a fixed order (Connection,
// Upgrade, version, origin, key, no early data); a failing check is answered with 400 or 403 (or, for
// early data, the connection is closed) and returned as the error. On success the connection is
// taken from the HTTP server and the exact 101 answer has been written on it; the caller makes it a
// Connection on the thread that is to own it.
boost::asio::awaitable<Result<platform::http::HijackedConnection>> Upgrade(platform::http::ResponseWriter& writer,
                                                                           const platform::http::Request& request);

// Whether the request may come from its Origin: no Origin at all, or an Origin whose host and port
// equal the Host header, ignoring ASCII case.
bool OriginAllowed(const platform::http::RequestHeader& header);

} // namespace platform::websocket
