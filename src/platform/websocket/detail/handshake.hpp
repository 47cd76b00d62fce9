#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace platform::websocket::detail {

// The Sec-WebSocket-Accept value for a client's key (RFC 6455: SHA-1 of key and the protocol GUID,
// in base64).
std::string ComputeAcceptKey(std::string_view clientKey);

// The complete 101 answer that switches a connection to the websocket protocol, and nothing more.
std::string SwitchingProtocolsAnswer(std::string_view clientKey);

// Whether the comma-separated items of every line of the header include token (ASCII case-insensitive).
bool HeaderHasToken(const boost::beast::http::fields& fields, std::string_view name, std::string_view token);

} // namespace platform::websocket::detail
