/*
 * Computes the server's half of the opening handshake and searches headers that hold lists. The
 * answer embeds the accept value derived from the client's key; the key is hashed as given, so a
 * caller checks beforehand that there is one. The functions share no state.
 */
#include "platform/websocket/detail/handshake.hpp"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/core/string.hpp>

namespace platform::websocket::detail {

std::string ComputeAcceptKey(std::string_view clientKey)
{
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    boost::beast::detail::sha1_context context;
    boost::beast::detail::init(context);
    boost::beast::detail::update(context, clientKey.data(), clientKey.size());
    boost::beast::detail::update(context, guid.data(), guid.size());
    char digest[boost::beast::detail::sha1_context::digest_size];
    boost::beast::detail::finish(context, digest);
    // A SHA-1 digest has 20 bytes, so encoded_size gives 4 * ((20 + 2) / 3) = 28 characters.
    // encode writes into the string's own storage, which must therefore have its full size first;
    // resize then keeps the length encode reports.
    std::string accept(boost::beast::detail::base64::encoded_size(sizeof digest), '\0');
    accept.resize(boost::beast::detail::base64::encode(accept.data(), digest, sizeof digest));
    return accept;
}

std::string SwitchingProtocolsAnswer(std::string_view clientKey)
{
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: ";
    answer += ComputeAcceptKey(clientKey);
    answer += "\r\n\r\n";
    return answer;
}

bool HeaderHasToken(const boost::beast::http::fields& fields, std::string_view name, std::string_view token)
{
    // A header may be repeated on several lines, and each line may hold a list of its own.
    auto [first, last] = fields.equal_range(name);
    for (auto it = first; it != last; ++it) {
        std::string_view value = it->value();
        while (!value.empty()) {
            auto comma = value.find(',');
            std::string_view item = value.substr(0, comma);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            // The whole item must match: "keep-alive, Upgrade" contains "upgrade" as its second
            // item, while "upgrades" does not match.
            if (boost::beast::iequals(item, token)) return true;
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    return false;
}

} // namespace platform::websocket::detail
