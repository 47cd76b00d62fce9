#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>

#include "platform/error.hpp"

namespace platform::net {

// The longest host name (without a final dot) and the longest label of one, as DNS bounds them.
inline constexpr std::size_t maxHostNameLength = 253;
inline constexpr std::size_t maxLabelLength = 63;

// The IPv4 address of every spelling the system's name lookup reads as a number, as inet_aton does:
// one to four parts separated by dots, each decimal, octal (leading 0) or hexadecimal (0x); the last
// part fills the remaining bytes ("127.1", "0x7f.0.0.1", "2130706433", "0177.0.0.01"). Nothing for
// anything else, a part out of its range included.
std::optional<boost::asio::ip::address_v4> ParseIpv4Spelling(std::string_view text);

// Whether the last label (before one final dot) is a number ("1.2.3.999", "host.0x1"): no top-level
// domain is, so such a text is a malformed address, never a name.
bool EndsInNumber(std::string_view host);

// "host name too long" when longer than maxHostNameLength without a final dot, "host name label too
// long" for a label beyond maxLabelLength, "empty host name label" for two dots in a row or a leading
// one; otherwise no error. The texts never quote the name, which may be any length.
Error CheckHostNameLength(std::string_view name);

} // namespace platform::net
