#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/async_mutex.hpp"
#include "platform/websocket/connection.hpp"
#include "platform/websocket/fan_out_workers.hpp"
#include "platform/websocket/message.hpp"
#include "quorvel/latest_status.hpp"
#include "quorvel/metrics/relay_metrics.hpp"
#include "quorvel/status_payload.hpp"

namespace quorvel {

// How long one message may take to reach one subscriber. A broadcast waits for its slowest subscriber,
// so this bounds how long one that stopped reading can hold up the relay: long enough for a large
// status over a slow on-board link, short enough that producers, who wait once the queue of ten is
// full, stall no longer than the HTTP server's own read limit.
inline constexpr auto websocketWriteTimeLimit = std::chrono::seconds(5);

struct WebsocketSubscriberSettings {
    std::chrono::steady_clock::duration writeTimeLimit = websocketWriteTimeLimit;
    StatusClock now = SteadyClock();
    // Threads that write shares of large sends; none: the executor's own threads do.
    const platform::websocket::FanOutWorkers* fanOutWorkers = nullptr;
    RelayMetrics* metrics = nullptr; // counts joins, leaves and failed writes
};

// The websocket subscribers: who is listed, in the order they joined, and the latest status for those
// who join later. Joining and sending exclude each other, so a joiner gets each status once and in
// order, the latest one first.
class WebsocketSubscribers {
public:
    using Connection = platform::websocket::Connection;

    WebsocketSubscribers(const boost::asio::any_io_executor& executor, WebsocketSubscriberSettings settings = {});

    // A place for one more subscriber while fewer than `places` are taken; given back by Leave, or by
    // ReleasePlace when the join does not happen.
    bool TakePlace(std::size_t places);
    void ReleasePlace();
    std::size_t PlacesTaken() const { return places_.load(); }

    // Lists the connection and starts writing it the latest status if fresh enough; the write goes
    // on the connection's own queue, ahead of every later status, and nobody waits for it.
    boost::asio::awaitable<void> Join(std::shared_ptr<Connection> connection);
    // Unlists the connection (if listed) and gives its place back.
    boost::asio::awaitable<void> Leave(std::shared_ptr<Connection> connection);
    // Stores the status and writes it to every listed connection; returns once each write has finished,
    // failed or run out of time.
    boost::asio::awaitable<void> Send(SharedStatusPayload payload);

    // The relay is going away: every listed subscriber, and every one that joins from now on, is sent a
    // close frame with 1001; each leaves once its peer has answered.
    boost::asio::awaitable<void> GoAway();
    // Subscribers listed now.
    std::size_t Listed() const { return listed_.load(); }

private:
    boost::asio::any_io_executor executor_;
    WebsocketSubscriberSettings settings_;
    std::atomic<std::size_t> places_{0};
    std::atomic<std::size_t> listed_{0};

    // Guards the members below; held across the writes of a send, so that joiners wait for it.
    platform::AsyncMutex connectedSessionsMutex_;
    std::vector<std::shared_ptr<Connection>> connectedSessions_;
    LatestStatus latest_;
    platform::websocket::SharedFrame latestFrame_; // the latest status as a message, framed once
    bool goingAway_ = false;
};

} // namespace quorvel
