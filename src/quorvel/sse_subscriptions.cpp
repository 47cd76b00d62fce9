/*
 * Answers a subscription request by turning it into a long-lived event stream. Admission comes
 * first, then the response head, then the socket moves into a connection object that the
 * subscriber set lists and the monitor watches. The handler returns after that, while the shared
 * connection lives on.
 */
#include "quorvel/sse_subscriptions.hpp"

#include <charconv>

#include "logging/log.hpp"
#include "platform/http/event_stream.hpp"
#include "platform/net/endpoint_text.hpp"

namespace quorvel {

namespace asio = boost::asio;

std::optional<std::uint64_t> ParseLastEventId(std::string_view value)
{
    // The whole value must be one number that fits: "42" gives 42, while "42a", "-1" and 2^64 give
    // none.
    std::uint64_t id = 0;
    const char* end = value.data() + value.size();
    auto [stop, error] = std::from_chars(value.data(), end, id);
    if (value.empty() || error != std::errc() || stop != end) return std::nullopt;
    return id;
}

asio::awaitable<void> SseSubscriptionHandler::ServeHTTP(platform::http::ResponseWriter& writer,
                                                        const platform::http::Request& request)
{
    if (!admission_.Admit(writer)) co_return;
    auto started = co_await platform::http::StartEventStream(writer);
    if (!started) {
        // No join follows, so no Leave would give the admitted place back.
        subscribers_.ReleasePlace();
        logging::Error(logging::ErrorField(started.error()), "starting an event stream failed");
        co_return;
    }
    platform::http::HijackedConnection stream = std::move(started).value();
    boost::system::error_code endpointError;
    std::string remote = platform::net::EndpointText(stream.socket.remote_endpoint(endpointError));
    auto connection =
        std::make_shared<platform::websocket::Connection>(std::move(stream.socket), remote, std::move(stream.ticket),
                                                          platform::websocket::Connection::Stream::Plain);
    logging::Info("New SSE client {}", remote);
    // Listing comes before watching: a Leave that ran first would find nothing to unlist and keep
    // the place taken.
    co_await subscribers_.Join(connection, ParseLastEventId(request.Header()["Last-Event-ID"]));
    monitor_.Watch(connection);
}

} // namespace quorvel
