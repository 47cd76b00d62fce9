/*
 * Parses addresses and networks into two lists, v4_ and v6_, and tests addresses against them by
 * comparing network parts. Each entry passes a strict text check before Asio parses it, and one
 * bad entry fails the whole Parse. IPv4-mapped IPv6 is turned into IPv4 both in Parse and in
 * Contains; the two must keep the same rule or mapped peers stop matching.
 */
#include "platform/net/network_list.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

namespace platform::net {

namespace {

namespace ip = boost::asio::ip;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAddressCharacter(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
}

// Asio reads the address through a C string (a NUL would end it early), resolves a zone after "%" and
// reads the prefix length with atoi, which wraps ("/4294967304" would be /8): only plain text goes on.
bool IsPlain(std::string_view entry)
{
    const std::size_t slash = entry.find('/');
    const std::string_view address = entry.substr(0, slash);
    if (address.empty() || !std::all_of(address.begin(), address.end(), IsAddressCharacter)) return false;
    if (slash == std::string_view::npos) return true;
    const std::string_view length = entry.substr(slash + 1);
    // Three digits cannot overflow; "/0" passes while "/" and "/08" do not. Values past the
    // family's limit, such as "/999", are left for Asio to refuse.
    return !length.empty() && length.size() <= 3 && std::all_of(length.begin(), length.end(), IsDigit) &&
           (length.size() == 1 || length.front() != '0');
}

// The entry for an error text, with quotes, backslashes and bytes outside printable ASCII escaped.
std::string Quoted(std::string_view entry)
{
    std::string text = "\"";
    for (const char c : entry) {
        // Where char is signed, byte 0xe9 would be negative and not print as \xe9.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            text += '\\';
            text += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            text += fmt::format("\\x{:02x}", byte);
        } else {
            text += c;
        }
    }
    text += '"';
    return text;
}

// Asio's address equality includes the scope id, so fe80::1 with scope 2 would miss fe80::/10 if
// the zone were kept.
ip::address_v6 WithoutZone(const ip::address_v6& address) { return ip::address_v6(address.to_bytes()); }

} // namespace

Result<NetworkList> NetworkList::Parse(const std::vector<std::string>& entries)
{
    NetworkList list;
    auto addV6 = [&list](const ip::network_v6& network) {
        const ip::network_v6 canonical = network.canonical();
        const ip::address_v6 base = canonical.network();
        if (canonical.prefix_length() >= 96 && base.is_v4_mapped()) {
            const auto length = static_cast<unsigned short>(canonical.prefix_length() - 96);
            list.v4_.emplace_back(ip::make_address_v4(ip::v4_mapped, base), length);
        } else {
            list.v6_.push_back(canonical);
        }
    };
    for (const std::string& entry : entries) {
        const Error invalid = Error::New("invalid network " + Quoted(entry));
        if (!IsPlain(entry)) return invalid;
        boost::system::error_code ec;
        if (entry.find('/') == std::string::npos) {
            const ip::address address = ip::make_address(entry, ec);
            if (ec) return invalid;
            if (address.is_v4()) {
                list.v4_.emplace_back(address.to_v4(), 32);
            } else {
                addV6(ip::network_v6(address.to_v6(), 128));
            }
            continue;
        }
        // A failure here only means that the entry may be IPv6, so it is refused after both
        // parsers fail.
        const ip::network_v4 v4 = ip::make_network_v4(entry, ec);
        if (!ec) {
            list.v4_.push_back(v4.canonical());
            continue;
        }
        ec.clear();
        const ip::network_v6 v6 = ip::make_network_v6(entry, ec);
        if (ec) return invalid;
        addV6(v6);
    }
    return list;
}

bool NetworkList::Contains(const ip::address& address) const
{
    if (address.is_v4() || address.to_v6().is_v4_mapped()) {
        const ip::address_v4 v4 =
            address.is_v4() ? address.to_v4() : ip::make_address_v4(ip::v4_mapped, address.to_v6());
        return std::any_of(v4_.begin(), v4_.end(), [&v4](const ip::network_v4& network) {
            return ip::network_v4(v4, network.prefix_length()).network() == network.network();
        });
    }
    const ip::address_v6 v6 = WithoutZone(address.to_v6());
    return std::any_of(v6_.begin(), v6_.end(), [&v6](const ip::network_v6& network) {
        return ip::network_v6(v6, network.prefix_length()).network() == network.network();
    });
}

std::string NetworkList::Text() const
{
    std::string text;
    auto append = [&text](const std::string& network) {
        if (!text.empty()) text += ", ";
        text += network;
    };
    // IPv4 networks come first, whatever the order of the entries; an empty list gives an empty
    // text.
    for (const auto& network : v4_) append(network.to_string());
    for (const auto& network : v6_) append(network.to_string());
    return text;
}

} // namespace platform::net
