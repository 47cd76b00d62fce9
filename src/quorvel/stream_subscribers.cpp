#include "quorvel/websocket_subscribers.hpp"

#include "logging/log.hpp"
#include "platform/websocket/fan_out.hpp"

namespace quorvel {

namespace asio = boost::asio;

namespace {

void CountFailedWrite(RelayMetrics* metrics, const platform::Error& error)
{
    if (metrics != nullptr) metrics->WebsocketWriteFailed(error.Is(platform::websocket::Connection::ErrWriteTimeout));
}

} // namespace

WebsocketSubscribers::WebsocketSubscribers(const asio::any_io_executor& executor, WebsocketSubscriberSettings settings)
    : executor_(executor), settings_(std::move(settings)), connectedSessionsMutex_(executor), latest_(settings_.now)
{
}

bool WebsocketSubscribers::TakePlace(std::size_t places)
{
    if (places_.fetch_add(1) < places) return true;
    places_.fetch_sub(1);
    return false;
}

void WebsocketSubscribers::ReleasePlace() { places_.fetch_sub(1); }

asio::awaitable<void> WebsocketSubscribers::Join(std::shared_ptr<Connection> connection)
{
    auto lock = co_await connectedSessionsMutex_.Lock();
    connectedSessions_.push_back(connection);
    ++listed_;
    if (settings_.metrics != nullptr) settings_.metrics->WebsocketJoined();
    if (goingAway_) {
        connection->GoAway();
        co_return;
    }
    if (!latest_.Fresh()) co_return;
    platform::websocket::StartLoneWrite(executor_, connection, latestFrame_, settings_.writeTimeLimit,
                                        [metrics = settings_.metrics](Connection& failed,
                                                                      const platform::Error& error) {
                                            CountFailedWrite(metrics, error);
                                            logging::Warning(logging::ErrorField(error),
                                                             "failed to send initial payload to {}",
                                                             failed.RemoteAddress());
                                        });
}

asio::awaitable<void> WebsocketSubscribers::Leave(std::shared_ptr<Connection> connection)
{
    auto lock = co_await connectedSessionsMutex_.Lock();
    // A new list keeps the order of the others.
    std::vector<std::shared_ptr<Connection>> remaining;
    remaining.reserve(connectedSessions_.size());
    bool listed = false;
    for (auto& session : connectedSessions_) {
        if (session == connection) {
            listed = true;
        } else {
            remaining.push_back(session);
        }
    }
    connectedSessions_ = std::move(remaining);
    if (!listed) co_return;
    --listed_;
    ReleasePlace();
    if (settings_.metrics != nullptr) settings_.metrics->WebsocketLeft();
}

asio::awaitable<void> WebsocketSubscribers::GoAway()
{
    auto lock = co_await connectedSessionsMutex_.Lock();
    goingAway_ = true;
    for (const auto& connection : connectedSessions_) connection->GoAway();
}

asio::awaitable<void> WebsocketSubscribers::Send(SharedStatusPayload payload)
{
    auto lock = co_await connectedSessionsMutex_.Lock();
    latestFrame_ = platform::websocket::MakeSharedTextFrame(payload->JsonLine());
    latest_.Store(std::move(payload));

    if (logging::IsEnabled(logging::Severity::Debug)) {
        for (std::size_t index = 0; index < connectedSessions_.size(); ++index) {
            logging::Debug("Sending message to connection {} {}", index, connectedSessions_[index]->RemoteAddress());
        }
    }
    platform::websocket::FanOut fanOut(
        executor_,
        [metrics = settings_.metrics](Connection& failed, const platform::Error& error) {
            CountFailedWrite(metrics, error);
            logging::Warning(logging::ErrorField(error), "failed to send update to {}", failed.RemoteAddress());
        },
        settings_.fanOutWorkers);
    co_await fanOut.Write(connectedSessions_, latestFrame_, settings_.writeTimeLimit);
}

} // namespace quorvel
