#include "platform/net/host_spelling.hpp"

#include <array>
#include <cstdint>

namespace platform::net {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c)
{
    if (IsDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One part: decimal, octal after a leading 0, hexadecimal after 0x; nothing beyond 32 bits.
std::optional<std::uint64_t> ParsePart(std::string_view part)
{
    if (part.empty()) return std::nullopt;
    unsigned base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
        if (part.empty()) return std::nullopt;
    } else if (part[0] == '0') {
        base = 8;
    }
    std::uint64_t value = 0;
    for (char c : part) {
        const int digit = HexValue(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
        value = value * base + static_cast<unsigned>(digit);
        if (value > 0xffffffffu) return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<boost::asio::ip::address_v4> ParseIpv4Spelling(std::string_view text)
{
    std::array<std::uint64_t, 4> parts{};
    std::size_t count = 0;
    for (;;) {
        const std::size_t dot = text.find('.');
        if (count == parts.size()) return std::nullopt;
        auto part = ParsePart(text.substr(0, dot));
        if (!part) return std::nullopt;
        parts[count++] = *part;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    // Every part but the last is one byte; the last fills the bytes left: 32, 24, 16 or 8 bits.
    std::uint64_t address = 0;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (parts[i] > 0xff) return std::nullopt;
        address |= parts[i] << (8 * (3 - i));
    }
    const unsigned lastBits = 8 * static_cast<unsigned>(5 - count);
    if (parts[count - 1] >= (std::uint64_t{1} << lastBits)) return std::nullopt;
    address |= parts[count - 1];
    return boost::asio::ip::address_v4(static_cast<std::uint32_t>(address));
}

bool EndsInNumber(std::string_view host)
{
    if (host.ends_with('.')) host.remove_suffix(1);
    const std::size_t dot = host.rfind('.');
    std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty()) return false;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        last.remove_prefix(2);
        for (char c : last) {
            if (HexValue(c) < 0) return false;
        }
        return true;
    }
    for (char c : last) {
        if (!IsDigit(c)) return false;
    }
    return true;
}

Error CheckHostNameLength(std::string_view name)
{
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.size() > maxHostNameLength) return Error::New("host name too long");
    for (;;) {
        const std::size_t dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        if (label.empty()) return Error::New("empty host name label");
        if (label.size() > maxLabelLength) return Error::New("host name label too long");
        if (dot == std::string_view::npos) return {};
        name.remove_prefix(dot + 1);
    }
}

} // namespace platform::net
