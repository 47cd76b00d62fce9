/*
 * Posts status payloads as JSON to an endpoint over HTTP and can look up the endpoint's addresses
 * as a separate step. SendToEndpoint hands the deadline, slots and addresses of its options to the
 * client, and turns a status outside 200 to 299 into an error. Both steps report failure through
 * their return value, with lookup errors phrased like those of the client.
 */
#include "quorvel/classic_sender.hpp"

#include <string>

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

namespace quorvel {

namespace {

// Gathers the settings in a function so that the constructor can build client in its initializer
// list.
platform::http::ClientSettings ClientSettingsFor(const HttpClassicSenderSettings& settings)
{
    platform::http::ClientSettings client;
    client.timeLimit = pushTimeLimit;
    client.refusedLocalPort = settings.ownPort;
    client.peerTimeouts = platform::net::PeerTimeouts{};
    return client;
}

} // namespace

// The default for senders with nothing to look up: the empty list is a success, not an error, so
// callers must not take it as a failed lookup.
boost::asio::awaitable<platform::Result<platform::net::Endpoints>> ClassicSender::Resolve(
    boost::urls::url_view, std::chrono::steady_clock::time_point, platform::net::LookupSlot&)
{
    co_return platform::net::Endpoints{};
}

HttpClassicSender::HttpClassicSender(const boost::asio::any_io_executor& executor, HttpClassicSenderSettings settings)
    : client(executor, ClientSettingsFor(settings))
{
}

boost::asio::awaitable<platform::Result<platform::net::Endpoints>> HttpClassicSender::Resolve(
    boost::urls::url_view endpoint, std::chrono::steady_clock::time_point deadline, platform::net::LookupSlot& slot)
{
    // For an IPv6 endpoint host() keeps the square brackets, which make_address does not accept.
    // The encoded_host_address form yields "::1" for "[::1]".
    const std::string host = endpoint.host_type() == boost::urls::host_type::ipv6
                                 ? std::string(endpoint.encoded_host_address())
                                 : std::string(endpoint.host());
    const std::string port = endpoint.has_port() ? std::string(endpoint.port()) : "80";
    boost::system::error_code notAnAddress;
    auto address = boost::asio::ip::make_address(host, notAnAddress);
    if (!notAnAddress) {
        co_return platform::net::Endpoints{{address, static_cast<unsigned short>(endpoint.port_number())}};
    }
    auto found = co_await names_.LookUp(host, port, deadline, slot);
    // Worded as the client words a failed lookup of its own.
    if (!found)
        co_return platform::Error::New(
            fmt::format("POST \"{}\": {}", std::string_view(endpoint.buffer()), found.error().Text()));
    co_return found;
}

boost::asio::awaitable<platform::Error> HttpClassicSender::SendToEndpoint(boost::urls::url_view endpoint,
                                                                          std::string_view payload,
                                                                          const PushOptions& options)
{
    platform::http::PostOptions post;
    post.deadline = options.deadline;
    // Left out when empty, so that no blank Via header is sent.
    if (!options.via.empty()) post.headers.emplace_back("Via", std::string(options.via));
    post.lookupSlot = options.lookup;
    post.connectionSlot = options.connection;
    post.addresses = options.addresses;
    auto status = co_await client.Post(endpoint, "application/json", payload, post);
    // No status at all means the exchange itself failed, and the client's error is passed on
    // unchanged. This must come before the status is read.
    if (!status) co_return status.error();
    // Only the 2xx range counts as delivered: 204 passes, while a 302 that reaches this point
    // fails like a 404.
    if (*status < 200 || *status > 299) {
        co_return platform::Error::New(fmt::format("request failed with status {}", *status));
    }
    // A default-made Error means that nothing went wrong.
    co_return platform::Error();
}

} // namespace quorvel
