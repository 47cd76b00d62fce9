#include "quorvel/stream_subscribers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "logging/log.hpp"
#include "platform/websocket/fan_out.hpp"

namespace quorvel {

namespace asio = boost::asio;

namespace {

platform::websocket::FanOut::FailureHandler FailureLogger(RelayMetrics* metrics, StreamKind kind, const char* what)
{
    return [metrics, kind, what](StreamSubscribers::Connection& failed, const platform::Error& error) {
        if (metrics != nullptr) {
            metrics->SubscriberWriteFailed(kind, error.Is(platform::websocket::Connection::ErrWriteTimeout));
        }
        logging::Warning(logging::ErrorField(error), "failed to send {} to {}", what, failed.RemoteAddress());
    };
}

} // namespace

StreamSubscribers::StreamSubscribers(const asio::any_io_executor& executor, StreamFormat format,
                                     StreamSubscriberSettings settings)
    : executor_(executor), format_(format), settings_(std::move(settings)),
      places_(settings_.places != nullptr ? *settings_.places : ownPlaces_), connectedSessionsMutex_(executor),
      latest_(settings_.now), lastWrite_(std::chrono::steady_clock::now())
{
}

asio::awaitable<void> StreamSubscribers::Join(std::shared_ptr<Connection> connection,
                                              std::optional<std::uint64_t> peerHas)
{
    auto lock = co_await connectedSessionsMutex_.Lock();
    connectedSessions_.push_back(connection);
    ++listed_;
    if (settings_.metrics != nullptr) settings_.metrics->SubscriberJoined(format_.kind);
    if (goingAway_) {
        connection->GoAway();
        co_return;
    }
    SharedStatusPayload latest = latest_.Fresh();
    if (!latest || (peerHas && latest->Sequence() <= *peerHas)) co_return;
    if (!latestFrame_) latestFrame_ = format_.frame(*latest);
    platform::websocket::StartLoneWrite(executor_, connection, latestFrame_, settings_.writeTimeLimit,
                                        FailureLogger(settings_.metrics, format_.kind, "initial payload"));
}

asio::awaitable<void> StreamSubscribers::Leave(std::shared_ptr<Connection> connection)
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
    if (settings_.metrics != nullptr) settings_.metrics->SubscriberLeft(format_.kind);
}

asio::awaitable<void> StreamSubscribers::GoAway()
{
    auto lock = co_await connectedSessionsMutex_.Lock();
    goingAway_ = true;
    for (const auto& connection : connectedSessions_) connection->GoAway();
}

asio::awaitable<void> StreamSubscribers::Send(SharedStatusPayload payload)
{
    auto lock = co_await connectedSessionsMutex_.Lock();
    // Made when a subscriber needs it: a kind nobody subscribes to costs nothing per status.
    latestFrame_ = connectedSessions_.empty() ? nullptr : format_.frame(*payload);
    latest_.Store(std::move(payload));
    const bool holdBack =
        heldBack_.load() < maxStatusesHeldBack && settings_.nextStatusWaiting && settings_.nextStatusWaiting();
    co_await WriteToAll(latestFrame_, "update", holdBack);
}

asio::awaitable<void> StreamSubscribers::PushHeld()
{
    if (heldBack_.load() == 0) co_return;
    auto lock = co_await connectedSessionsMutex_.Lock();
    if (heldBack_.exchange(0) == 0) co_return;
    for (const auto& connection : connectedSessions_) connection->PushHeld();
}

asio::awaitable<void> StreamSubscribers::KeepIdleAlive(platform::websocket::SharedFrame frame,
                                                       std::chrono::steady_clock::duration interval)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        std::chrono::steady_clock::time_point due;
        try {
            auto lock = co_await connectedSessionsMutex_.Lock();
            due = lastWrite_ + interval;
            if (due <= std::chrono::steady_clock::now() && !goingAway_) {
                co_await WriteToAll(frame, "keep-alive");
                due = lastWrite_ + interval;
            }
        } catch (const boost::system::system_error&) {
            co_return; // cancelled while waiting for a send to end
        }
        timer.expires_at(due);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

asio::awaitable<void> StreamSubscribers::WriteToAll(const platform::websocket::SharedFrame& frame, const char* what,
                                                    bool moreFollows)
{
    lastWrite_ = std::chrono::steady_clock::now();
    heldBack_.store(moreFollows ? heldBack_.load() + 1 : 0);
    if (logging::IsEnabled(logging::Severity::Debug)) {
        for (std::size_t index = 0; index < connectedSessions_.size(); ++index) {
            logging::Debug("Sending message to connection {} {}", index, connectedSessions_[index]->RemoteAddress());
        }
    }
    platform::websocket::FanOut fanOut(executor_, FailureLogger(settings_.metrics, format_.kind, what),
                                       settings_.fanOutWorkers);
    co_await fanOut.Write(connectedSessions_, frame, settings_.writeTimeLimit, moreFollows);
}

} // namespace quorvel
