#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "platform/error.hpp"

namespace quorvel {

// One registered classic subscriber: the HTTP server its pushes go to.
struct SubscriptionData {
    std::string Address;   // host name or IP address; IPv6 in square brackets
    std::int64_t Port = 0; // 1 to 65534

    // "address shouldn't be empty" or "port outside valid range", else no error.
    platform::Error Validate() const;
    // http://<address>:<port> with an empty path. The address must make up the whole host of that URL:
    // one that carries URL syntax of its own (a path, a query, user information) is refused.
    platform::Result<boost::urls::url> GetHttpUrl() const;
    // The same destination in its one spelling, so that the registry holds it once: an IPv4 address
    // in any spelling the system's lookup reads as a number ("127.1", "0x7f.0.0.1") as its dotted
    // decimal, an IPv6 address in its shortest form, an IPv4-mapped one ("[::ffff:192.0.2.5]") as the
    // IPv4 address; a host name as given. An error (never quoting the address) when GetHttpUrl fails,
    // when a name is longer than DNS allows or holds a percent sign, or when it ends in a number
    // without being an address ("1.2.3.256").
    platform::Result<SubscriptionData> Canonical() const;
    // "<address>:<port>", the registry key.
    std::string String() const;
};

// Decodes a registration body: an object whose members "address" and "port" are matched exactly,
// else ignoring letter case; a later member wins; other members and null values change nothing.
// Errors carry the reader's text ("cannot decode string into port of type integer").
platform::Result<SubscriptionData> DecodeSubscriptionData(std::string_view body);

} // namespace quorvel
