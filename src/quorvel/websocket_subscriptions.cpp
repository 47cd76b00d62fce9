/*
 * Takes a place for the request, upgrades it to a websocket and hands the shared connection first
 * to the subscribers, then to the monitor.
 */
#include "quorvel/websocket_subscriptions.hpp"

#include "logging/log.hpp"
#include "platform/websocket/upgrader.hpp"

namespace quorvel {

namespace asio = boost::asio;

asio::awaitable<void> WebsocketSubscriptionHandler::ServeHTTP(platform::http::ResponseWriter& writer,
                                                              const platform::http::Request& request)
{
    if (!admission_.Admit(writer)) co_return;
    auto upgraded = co_await platform::websocket::Upgrade(writer, request);
    if (!upgraded) {
        // Admit has taken a place by now; without giving it back, each failed handshake would
        // shrink the room left for later clients.
        subscribers_.ReleasePlace();
        logging::Error(logging::ErrorField(upgraded.error()), "connection upgrade to websockets failed");
        co_return;
    }
    std::shared_ptr<platform::websocket::Connection> connection = std::move(upgraded).value();
    logging::Info("New websocket client {}", connection->RemoteAddress());
    co_await subscribers_.Join(connection);
    monitor_.monitorTask(connection);
}

} // namespace quorvel
