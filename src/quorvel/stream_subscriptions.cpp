#include "quorvel/stream_subscriptions.hpp"

#include <optional>
#include <string>
#include <utility>

#include "logging/log.hpp"
#include "platform/http/event_stream.hpp"
#include "platform/net/endpoint_text.hpp"
#include "platform/websocket/upgrader.hpp"
#include "quorvel/event_id.hpp"

namespace quorvel {

namespace asio = boost::asio;

asio::awaitable<platform::Result<platform::http::HijackedConnection>> StreamSubscriptionHandler::open(
    platform::http::ResponseWriter& writer, const platform::http::Request& request)
{
    if (protocol_ == StreamProtocol::Websocket) co_return co_await platform::websocket::Upgrade(writer, request);
    co_return co_await platform::http::StartEventStream(writer);
}

asio::awaitable<void> StreamSubscriptionHandler::ServeHTTP(platform::http::ResponseWriter& writer,
                                                           const platform::http::Request& request)
{
    if (!admission_.Admit(writer)) co_return;
    const bool websocket = protocol_ == StreamProtocol::Websocket;
    auto started = co_await open(writer, request);
    if (!started) {
        subscribers_.ReleasePlace();
        if (websocket) {
            logging::Error(logging::ErrorField(started.error()), "connection upgrade to websockets failed");
        } else {
            logging::Error(logging::ErrorField(started.error()), "starting an event stream failed");
        }
        co_return;
    }
    platform::http::HijackedConnection connection = std::move(started).value();
    boost::system::error_code endpointError;
    std::string remote = platform::net::EndpointText(connection.socket.remote_endpoint(endpointError));
    std::optional<EventId> peerHas;
    if (websocket) {
        logging::Info("New websocket client {}", remote);
    } else {
        logging::Info("New SSE client {}", remote);
        peerHas = ParseLastEventId(request.Header()["Last-Event-ID"]);
    }
    subscribers_.Join(std::move(connection), std::move(remote), peerHas, request.Header()["User-Agent"]);
}

} // namespace quorvel
