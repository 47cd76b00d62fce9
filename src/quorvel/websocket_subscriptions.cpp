#include "quorvel/websocket_subscriptions.hpp"

#include "logging/log.hpp"
#include "platform/net/socket_count.hpp"
#include "platform/task.hpp"
#include "platform/websocket/fan_out.hpp"
#include "platform/websocket/message.hpp"
#include "platform/websocket/upgrader.hpp"

namespace quorvel {

namespace asio = boost::asio;
using platform::websocket::Connection;

std::unique_ptr<WebsocketSubscriptionHandler> NewWebSocketSubscriptionHandler(const asio::any_io_executor& executor,
                                                                              WebsocketSubscriptionSettings settings)
{
    return std::make_unique<WebsocketSubscriptionHandler>(executor, std::move(settings));
}

WebsocketSubscriptionHandler::WebsocketSubscriptionHandler(const asio::any_io_executor& executor,
                                                           WebsocketSubscriptionSettings settings)
    : executor_(executor), settings_(std::move(settings)), connectedSessionsMutex_(executor)
{
}

bool WebsocketSubscriptionHandler::storedPayloadIsFresh() const
{
    return lastUpdate_ && settings_.now() - *lastUpdate_ <= initialPayloadMaxAge;
}

bool WebsocketSubscriptionHandler::takePlace()
{
    const std::size_t taken = places_.fetch_add(1) + 1;
    if (settings_.descriptorReserve == 0) return true;
    const std::size_t limit = platform::net::DescriptorLimit();
    const std::size_t used = platform::net::DescriptorBaseline() + taken;
    if (used + settings_.descriptorReserve <= limit) {
        if (refusingJoins_.exchange(false)) {
            logging::Info("accepting websocket joins again after {} refused", refusedJoins_.exchange(0));
        }
        return true;
    }
    places_.fetch_sub(1);
    ++refusedJoins_;
    if (!refusingJoins_.exchange(true)) {
        logging::Warning("refusing websocket joins: {} subscribers keep {} of {} descriptors in use", taken - 1,
                         used - 1, limit);
    }
    return false;
}

void WebsocketSubscriptionHandler::leave()
{
    places_.fetch_sub(1);
}

asio::awaitable<void> WebsocketSubscriptionHandler::ServeHTTP(platform::http::ResponseWriter& writer,
                                                              const platform::http::Request& request)
{
    if (!takePlace()) {
        writer.Header().set("Content-Type", "text/plain; charset=utf-8");
        writer.Header().set("Retry-After", "10");
        writer.WriteHeader(503);
        writer.Write("Service Unavailable\n");
        co_return;
    }
    auto upgraded = co_await platform::websocket::Upgrade(writer, request);
    if (!upgraded) {
        leave();
        logging::Error(logging::ErrorField(upgraded.error()), "connection upgrade to websockets failed");
        co_return;
    }
    std::shared_ptr<Connection> connection = std::move(upgraded).value();
    logging::Info("New websocket client {}", connection->RemoteAddress());

    auto lock = co_await connectedSessionsMutex_.Lock();
    connectedSessions_.push_back(connection);
    monitorTask(connection);
    if (!storedPayloadIsFresh()) co_return;
    // Started under the lock, so it goes out ahead of every later broadcast, but not awaited: a joiner
    // that does not read holds up nobody but itself, and is cut off by the same write time limit.
    platform::websocket::StartLoneWrite(
        executor_, connection, currentFrame_, settings_.writeTimeLimit,
        [](Connection& failed, const platform::Error& error) {
            logging::Warning(logging::ErrorField(error), "failed to send initial payload to {}",
                             failed.RemoteAddress());
        });
}

asio::awaitable<void> WebsocketSubscriptionHandler::Broadcast(SharedStatusPayload payload)
{
    auto lock = co_await connectedSessionsMutex_.Lock();
    currentPayload_ = std::move(payload);
    currentFrame_ = platform::websocket::MakeSharedTextFrame(currentPayload_->JsonLine());
    lastUpdate_ = settings_.now();

    if (logging::IsEnabled(logging::Severity::Debug)) {
        for (std::size_t index = 0; index < connectedSessions_.size(); ++index) {
            logging::Debug("Sending message to connection {} {}", index, connectedSessions_[index]->RemoteAddress());
        }
    }
    platform::websocket::FanOut fanOut(executor_, [](Connection& failed, const platform::Error& error) {
        logging::Warning(logging::ErrorField(error), "failed to send update to {}", failed.RemoteAddress());
    });
    co_await fanOut.Write(connectedSessions_, currentFrame_, settings_.writeTimeLimit);
}

platform::Error WebsocketSubscriptionHandler::WebsocketCloseHandler(int code, std::string_view text)
{
    logging::Info("Websocket connection closed ({} {})", code, text);
    return {};
}

void WebsocketSubscriptionHandler::monitorTask(const std::shared_ptr<Connection>& connection)
{
    connection->StartReading(this);
}

void WebsocketSubscriptionHandler::PeerClosing(Connection&, int code, std::string_view reason)
{
    WebsocketCloseHandler(code, reason);
}

void WebsocketSubscriptionHandler::ReadEnded(Connection& connection, const platform::Error& why)
{
    platform::Spawn(connection.GetExecutor(), monitorEnded(connection.shared_from_this(), why), "websocket monitor");
}

asio::awaitable<void> WebsocketSubscriptionHandler::monitorEnded(std::shared_ptr<Connection> connection,
                                                                 platform::Error why)
{
    const std::string& address = connection->RemoteAddress();
    logging::Warning(logging::ErrorField(why), "Error on websocket opened from {}", address);
    co_await removeConnection(connection);
    leave();
    if (platform::Error error = connection->Close()) logging::Debug(logging::ErrorField(error), "Close() failed");
    logging::Debug("Ending monitorTask for connection from {}", address);
}

asio::awaitable<void> WebsocketSubscriptionHandler::removeConnection(const std::shared_ptr<Connection>& connection)
{
    auto lock = co_await connectedSessionsMutex_.Lock();
    std::vector<std::shared_ptr<Connection>> remaining;
    remaining.reserve(connectedSessions_.size());
    for (auto& listed : connectedSessions_) {
        if (listed != connection) remaining.push_back(listed);
    }
    connectedSessions_ = std::move(remaining);
}

} // namespace quorvel
