#include "quorvel/subscription_data.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "platform/json/parse.hpp"
#include "platform/net/host_spelling.hpp"
#include "platform/net/own_address.hpp"
#include "platform/unicode/utf8.hpp"

namespace quorvel {
namespace {

// Whether key equals name (lower-case ASCII) under Unicode simple case folding; besides the ASCII
// letters only U+017F (long s) and U+212A (Kelvin sign) fold to ASCII.
bool FoldsTo(std::string_view key, std::string_view name)
{
    std::size_t position = 0;
    for (char expected : name) {
        if (position >= key.size()) return false;
        auto decoded = platform::unicode::DecodeUtf8At(key, position);
        if (decoded.length == 0) return false;
        char32_t c = decoded.codepoint;
        if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
        if (c == 0x017F) c = 's';
        if (c == 0x212A) c = 'k';
        if (c != static_cast<char32_t>(expected)) return false;
        // Advances by bytes, not letters: a long s takes two, so "address" spelt with one is 8
        // bytes long and still matches.
        position += decoded.length;
    }
    // Refuses longer keys: "ports" matches all of "port" but stops at byte 4 of 5.
    return position == key.size();
}

enum class Field { None, Address, Port };

Field FieldOf(std::string_view key)
{
    // The exact comparisons are a shortcut past the decoding and give an exact key no precedence
    // over a folded one.
    if (key == "address") return Field::Address;
    if (key == "port") return Field::Port;
    if (FoldsTo(key, "address")) return Field::Address;
    if (FoldsTo(key, "port")) return Field::Port;
    return Field::None;
}

} // namespace

platform::Error SubscriptionData::Validate() const
{
    if (Address.empty()) return platform::Error::New("address shouldn't be empty");
    // Port is a signed 64-bit value, so a decoded -1 or 70000 arrives here unchanged and is
    // refused, as is 65535.
    if (Port < 1 || Port > 65534) return platform::Error::New("port outside valid range");
    return {};
}

platform::Result<boost::urls::url> SubscriptionData::GetHttpUrl() const
{
    if (platform::Error error = Validate()) return error;
    std::string text = fmt::format("http://{}:{}", Address, Port);
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return platform::Error::New(parsed.error().message());
    // Only the host may come from the address: no user information, path, query or fragment.
    if (parsed->encoded_host() != Address || parsed->has_userinfo() || !parsed->encoded_path().empty() ||
        parsed->has_query() || parsed->has_fragment() || parsed->port() != std::to_string(Port)) {
        return platform::Error::New("address is not a host");
    }
    // The parse result only views text, which ends with this call, so an owning copy is returned.
    return boost::urls::url(*parsed);
}

platform::Result<SubscriptionData> SubscriptionData::Canonical() const
{
    namespace ip = boost::asio::ip;
    // Longer than any host can be spelled: refused before a URL of it is made.
    constexpr std::size_t longestHost = platform::net::maxHostNameLength + 1;
    if (Address.size() > longestHost) return platform::Error::New("host name too long");
    auto url = GetHttpUrl();
    if (!url) return url.error();
    SubscriptionData canonical{Address, Port};
    switch (url->host_type()) {
    case boost::urls::host_type::ipv4: canonical.Address = url->host_ipv4_address().to_string(); return canonical;
    case boost::urls::host_type::ipv6: {
        const ip::address address = platform::net::Unmapped(ip::make_address_v6(url->host_ipv6_address().to_bytes()));
        canonical.Address = address.is_v4() ? address.to_string() : fmt::format("[{}]", address.to_string());
        return canonical;
    }
    case boost::urls::host_type::name: break;
    default: return platform::Error::New("address is not a host");
    }
    // A percent-encoded name is another spelling of its decoded one, which may even end early at "%00".
    if (Address.find('%') != std::string::npos) return platform::Error::New("percent-encoded host name");
    if (auto address = platform::net::ParseIpv4Spelling(Address)) {
        canonical.Address = address->to_string();
        return canonical;
    }
    if (platform::net::EndsInNumber(Address)) return platform::Error::New("malformed ipv4 address");
    if (platform::Error error = platform::net::CheckHostNameLength(Address)) return error;
    return canonical;
}

std::string SubscriptionData::String() const { return fmt::format("{}:{}", Address, Port); }

platform::Result<SubscriptionData> DecodeSubscriptionData(std::string_view body)
{
    // Written order decides between keys that differ only in case: {"port":80,"PORT":8080} gives
    // 8080, whereas sorted members would put "PORT" first and give 80.
    auto document = platform::json::Parse(body, platform::json::MemberOrder::AsWritten);
    if (!document) return document.error();
    SubscriptionData data;
    // Null decodes to an empty address and port 0, which Validate refuses.
    if (document->IsNull()) return data;
    if (!document->IsObject()) {
        return platform::Error::New(fmt::format("cannot decode {} into subscription data", document->KindName()));
    }
    for (const auto& [key, value] : document->AsObject()) {
        Field field = FieldOf(key);
        // Null is skipped before the type checks, so it neither fails nor resets an earlier value.
        if (field == Field::None || value.IsNull()) continue;
        if (field == Field::Address) {
            if (!value.IsString()) {
                return platform::Error::New(
                    fmt::format("cannot decode {} into address of type string", value.KindName()));
            }
            data.Address = value.AsString();
        } else if (value.IsInteger()) {
            data.Port = value.AsInteger();
        } else {
            // Numbers with a fraction or an exponent, or beyond the 64-bit range, are not integers here.
            return platform::Error::New(fmt::format("cannot decode {} into port of type integer", value.KindName()));
        }
    }
    return data;
}

} // namespace quorvel
