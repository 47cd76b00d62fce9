#include "quorvel/websocket_subscriptions.hpp"

#include "logging/log.hpp"
#include "platform/task.hpp"
#include "platform/websocket/fan_out.hpp"
#include "platform/websocket/frame.hpp"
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

asio::awaitable<void> WebsocketSubscriptionHandler::ServeHTTP(platform::http::ResponseWriter& writer,
                                                              const platform::http::Request& request)
{
    auto upgraded = co_await platform::websocket::Upgrade(writer, request);
    if (!upgraded) {
        logging::Error(logging::ErrorField(upgraded.error()), "connection upgrade to websockets failed");
        co_return;
    }
    std::shared_ptr<Connection> connection = std::move(upgraded).value();
    logging::Info("New websocket client {}", connection->RemoteAddress());

    auto lock = co_await connectedSessionsMutex_.Lock();
    connectedSessions_.push_back(connection);
    monitorTask(connection);
    if (!storedPayloadIsFresh()) co_return;

    platform::websocket::FanOut initialWrite(executor_, [](Connection& failed, const platform::Error& error) {
        logging::Warning(logging::ErrorField(error), "failed to send initial payload to {}", failed.RemoteAddress());
    });
    const std::vector<std::shared_ptr<Connection>> joining{connection};
    co_await initialWrite.Write(joining, currentFrame_, settings_.writeTimeLimit);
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
