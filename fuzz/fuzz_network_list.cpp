// The network-list parser on arbitrary entries, one per line (a last newline ends the last entry).
// A list that parses: has one network per entry, contains the first and the last address of each of
// its networks and one in between taken from the input (an IPv4 one in its IPv4-mapped form too), and
// reads back from its own text as the same networks; each entry alone gives a network that holds the
// entry's address and has the prefix length written in it. A list that does not: names a bad entry.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "fuzz_support.hpp"
#include "platform/net/network_list.hpp"

namespace {

namespace ip = boost::asio::ip;

std::vector<std::string> Lines(std::string_view text)
{
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<std::string> Split(const std::string& text)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (!text.empty()) {
        const std::size_t end = text.find(", ", start);
        pieces.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 2;
    }
    return pieces;
}

// A mixing of the input into 128 bits, for the address in between.
std::array<unsigned char, 16> Noise(std::string_view text)
{
    std::array<unsigned char, 16> noise{};
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    for (std::size_t i = 0; i < noise.size() + text.size(); ++i) {
        if (i < text.size()) state ^= static_cast<unsigned char>(text[i]);
        state *= 0x100000001b3u;
        state ^= state >> 29;
        noise[i % noise.size()] ^= static_cast<unsigned char>(state >> 24);
    }
    return noise;
}

// The network's address with the host bits taken from `host`.
template <class Bytes>
Bytes WithHostBits(Bytes network, const Bytes& host, unsigned prefix)
{
    for (std::size_t i = 0; i < network.size(); ++i) {
        const unsigned first = static_cast<unsigned>(i) * 8;
        const unsigned kept = prefix <= first ? 0 : prefix >= first + 8 ? 8 : prefix - first;
        const unsigned mask = 0xffu >> kept; // the host bits of this byte
        network[i] = static_cast<unsigned char>((network[i] & ~mask) | (host[i] & mask));
    }
    return network;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> entries = Lines(text);
    const auto list = platform::net::NetworkList::Parse(entries);
    if (!list.ok()) {
        const std::string& error = list.error().Text();
        FUZZ_CHECK(error.rfind("invalid network \"", 0) == 0 && error.back() == '"', "error %s", error.c_str());
        return 0;
    }
    const std::size_t networks = list->Ipv4Networks().size() + list->Ipv6Networks().size();
    FUZZ_CHECK(networks == entries.size(), "%zu networks from %zu entries", networks, entries.size());
    FUZZ_CHECK(list->Empty() == entries.empty(), "empty: %d", list->Empty());

    const auto noise = Noise(text);
    std::array<unsigned char, 4> noise4{};
    std::copy_n(noise.begin(), 4, noise4.begin());
    const std::array<unsigned char, 4> ones4{0xff, 0xff, 0xff, 0xff};
    std::array<unsigned char, 16> ones6{};
    ones6.fill(0xff);

    for (const auto& network : list->Ipv4Networks()) {
        const auto base = network.network().to_bytes();
        FUZZ_CHECK(network.address() == network.network(), "host bits kept in %s", network.to_string().c_str());
        for (const auto& host : {base, WithHostBits(base, ones4, network.prefix_length()),
                                 WithHostBits(base, noise4, network.prefix_length())}) {
            const ip::address_v4 address(host);
            FUZZ_CHECK(list->Contains(address), "%s not in %s", address.to_string().c_str(), list->Text().c_str());
            const ip::address mapped = ip::make_address_v6(ip::v4_mapped, address);
            FUZZ_CHECK(list->Contains(mapped), "%s not in %s", mapped.to_string().c_str(), list->Text().c_str());
        }
    }
    for (const auto& network : list->Ipv6Networks()) {
        const auto base = network.network().to_bytes();
        FUZZ_CHECK(network.address() == network.network(), "host bits kept in %s", network.to_string().c_str());
        FUZZ_CHECK(!(network.prefix_length() >= 96 && network.network().is_v4_mapped()), "mapped %s kept as IPv6",
                   network.to_string().c_str());
        for (const auto& host : {base, WithHostBits(base, ones6, network.prefix_length()),
                                 WithHostBits(base, noise, network.prefix_length())}) {
            const ip::address_v6 address(host);
            if (address.is_v4_mapped()) continue; // an IPv4 peer: a matter for the IPv4 networks
            FUZZ_CHECK(list->Contains(address), "%s not in %s", address.to_string().c_str(), list->Text().c_str());
        }
    }

    // Each entry alone: its address lies in its network, whose prefix length is the one written.
    for (const std::string& entry : entries) {
        const auto alone = platform::net::NetworkList::Parse({entry});
        FUZZ_CHECK(alone.ok(), "%s alone: %s", entry.c_str(), alone.error().Text().c_str());
        const std::size_t slash = entry.find('/');
        boost::system::error_code ec;
        const ip::address address = ip::make_address(entry.substr(0, slash), ec);
        FUZZ_CHECK(!ec, "%s: no address", entry.c_str());
        // An IPv4-mapped address under a shorter prefix is an IPv4 peer, for IPv4 networks only.
        const bool ipv4Peer = address.is_v6() && address.to_v6().is_v4_mapped() && alone->Ipv4Networks().empty();
        FUZZ_CHECK(ipv4Peer || alone->Contains(address), "%s: address not in %s", entry.c_str(), alone->Text().c_str());
        if (slash == std::string::npos) continue;
        unsigned written = 0;
        const char* end = entry.data() + entry.size();
        const auto [stop, error] = std::from_chars(entry.data() + slash + 1, end, written);
        FUZZ_CHECK(error == std::errc() && stop == end, "%s: length not a number", entry.c_str());
        const bool mapped = address.is_v6() && !alone->Ipv4Networks().empty();
        const unsigned length = alone->Ipv4Networks().empty() ? alone->Ipv6Networks().front().prefix_length()
                                                              : alone->Ipv4Networks().front().prefix_length();
        FUZZ_CHECK(length + (mapped ? 96 : 0) == written, "%s read as %s", entry.c_str(), alone->Text().c_str());
    }

    const std::string listed = list->Text();
    const auto again = platform::net::NetworkList::Parse(Split(listed));
    FUZZ_CHECK(again.ok(), "own text %s: %s", listed.c_str(), again.error().Text().c_str());
    FUZZ_CHECK(again->Ipv4Networks() == list->Ipv4Networks() && again->Ipv6Networks() == list->Ipv6Networks(),
               "%s read back as %s", listed.c_str(), again->Text().c_str());
    return 0;
}
