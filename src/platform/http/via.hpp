#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

// One element of a Via header: who passed the message on, and with which protocol.
struct ViaEntry {
    std::string protocol;   // as received: "1.1", "HTTP/2"
    std::string receivedBy; // a pseudonym or host[:port]: "quorvel-0123456789abcdef", "[2001:db8::1]:8080"
    std::string comment;    // between the comment's outer parentheses, escapes kept; "" without one

    bool operator==(const ViaEntry&) const = default;
};

struct ViaList {
    std::vector<ViaEntry> entries;
    bool truncated = false; // parsing stopped at the bound with elements left
};

// Enough for any honest chain of relays and proxies; a longer header is cut short, not read.
inline constexpr std::size_t kMaxViaEntries = 64;

// The entries of every Via field value of a message, in order. Each value is a comma-separated list
// of `protocol received-by [comment]` (RFC 9110): protocol is a token, or two joined by "/"; received-by
// is a token or a host in brackets, either optionally followed by ":" and a port; comments may nest
// and hold quoted pairs. Empty elements and elements that do not follow that form are skipped (an
// unclosed comment ends its value); at most `limit` entries are read.
//   {"1.1 a, HTTP/2 b:8080 (x, y)", "1.0 c"} -> {1.1, a}, {HTTP/2, b:8080, "x, y"}, {1.0, c}
ViaList ParseVia(const std::vector<std::string_view>& values, std::size_t limit = kMaxViaEntries);

// Whether an entry's received-by is exactly `receivedBy` (case counts).
bool ViaNames(const std::vector<ViaEntry>& entries, std::string_view receivedBy);

// A field value listing the entries without their comments: "1.1 a, HTTP/2 b:8080". Entries whose
// protocol or received-by ParseVia would not accept are left out, so the value always reads back.
std::string RenderVia(const std::vector<ViaEntry>& entries);

// "quorvel-" and 16 lower-case hex digits from the system's random source: a received-by that names
// this process without telling anything about the host.
std::string MakeViaPseudonym();

} // namespace platform::http
