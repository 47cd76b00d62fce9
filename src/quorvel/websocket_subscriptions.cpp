#include "quorvel/websocket_subscriptions.hpp"

#include <limits>

#include "logging/log.hpp"
#include "platform/net/socket_count.hpp"
#include "platform/websocket/upgrader.hpp"

namespace quorvel {

namespace asio = boost::asio;

bool WebsocketSubscriptionHandler::admit()
{
    std::size_t places = std::numeric_limits<std::size_t>::max();
    std::size_t limit = 0;
    if (settings_.descriptorReserve > 0) {
        // Other connections hold their descriptors briefly; subscribers hold theirs for long.
        limit = platform::net::DescriptorLimit();
        const std::size_t kept = platform::net::DescriptorBaseline() + settings_.descriptorReserve;
        places = limit > kept ? limit - kept : 0;
    }
    if (subscribers_.TakePlace(places)) {
        if (refusingJoins_.exchange(false)) {
            logging::Info("accepting websocket joins again after {} refused", refusedJoins_.exchange(0));
        }
        return true;
    }
    ++refusedJoins_;
    if (!refusingJoins_.exchange(true)) {
        logging::Warning("refusing websocket joins: {} subscribers keep {} of {} descriptors in use",
                         subscribers_.PlacesTaken(), platform::net::DescriptorBaseline() + subscribers_.PlacesTaken(),
                         limit);
    }
    return false;
}

asio::awaitable<void> WebsocketSubscriptionHandler::ServeHTTP(platform::http::ResponseWriter& writer,
                                                              const platform::http::Request& request)
{
    if (!admit()) {
        writer.Header().set("Content-Type", "text/plain; charset=utf-8");
        writer.Header().set("Retry-After", "10");
        writer.WriteHeader(503);
        writer.Write("Service Unavailable\n");
        co_return;
    }
    auto upgraded = co_await platform::websocket::Upgrade(writer, request);
    if (!upgraded) {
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
