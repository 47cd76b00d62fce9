#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
#include "quorvel/subscriber_places.hpp"

namespace quorvel {

// How long one message may take to reach one subscriber. A broadcast waits for its slowest subscriber,
// so this bounds how long one that stopped reading can hold up the relay: long enough for a large
// status over a slow on-board link, short enough that producers, who wait once the queue of ten is
// full, stall no longer than the HTTP server's own read limit.
inline constexpr auto websocketWriteTimeLimit = std::chrono::seconds(5);

struct StreamSubscriberSettings {
    std::chrono::steady_clock::duration writeTimeLimit = websocketWriteTimeLimit;
    StatusClock now = SteadyClock();
    // Threads that write shares of large sends; none: the executor's own threads do.
    const platform::websocket::FanOutWorkers* fanOutWorkers = nullptr;
    RelayMetrics* metrics = nullptr; // counts joins, leaves and failed writes
    // The count of places this set shares with other kinds; none: a count of its own.
    SubscriberPlaces* places = nullptr;
    // Whether another status is already waiting to be sent after this one; none: never. While one is,
    // a send lets the kernel hold the status back for the next one (see maxStatusesHeldBack).
    std::function<bool()> nextStatusWaiting = {};
};

// While statuses wait in the queue, up to this many in a row are sent with the kernel allowed to hold
// them back, so that they reach each subscriber together with the next one in one segment: the
// delivery of several statuses then costs about what one costs, which is what keeps a busy relay up
// with its producers. A held status goes out at the latest with the send this many after it; the last
// one before the queue runs empty is never held.
inline constexpr int maxStatusesHeldBack = 7;

// How one kind of subscribers is written to: its name in the metrics, and a status as it goes on the
// wire, made once per status and written unchanged to each of them.
struct StreamFormat {
    StreamKind kind;
    platform::websocket::SharedFrame (*frame)(const StatusPayload& payload);
};

// The subscribers of one kind that hold a connection open: who is listed, in the order they joined,
// and the latest status for those who join later. Joining and sending exclude each other, so a joiner
// gets each status once and in order, the latest one first.
class StreamSubscribers {
public:
    using Connection = platform::websocket::Connection;

    StreamSubscribers(const boost::asio::any_io_executor& executor, StreamFormat format,
                      StreamSubscriberSettings settings = {});
    StreamSubscribers(const StreamSubscribers&) = delete;
    StreamSubscribers& operator=(const StreamSubscribers&) = delete;

    // A place for one more subscriber while fewer than `places` are taken (by every kind that shares the
    // count); given back by Leave, or by ReleasePlace when the join does not happen.
    bool TakePlace(std::size_t places) { return places_.Take(places); }
    void ReleasePlace() { places_.Release(); }
    std::size_t PlacesTaken() const { return places_.Taken(); }

    // Lists the connection and starts writing it the latest status if fresh enough and newer than the
    // one the peer says it has; the write goes on the connection's own queue, ahead of every later
    // status, and nobody waits for it.
    boost::asio::awaitable<void> Join(std::shared_ptr<Connection> connection,
                                      std::optional<std::uint64_t> peerHas = std::nullopt);
    // Unlists the connection (if listed) and gives its place back.
    boost::asio::awaitable<void> Leave(std::shared_ptr<Connection> connection);
    // Stores the status and writes it to every listed connection; returns once each write has finished,
    // failed or run out of time.
    boost::asio::awaitable<void> Send(SharedStatusPayload payload);
    // No status is waiting any more: what the kernel holds back for the next one goes out now.
    boost::asio::awaitable<void> PushHeld();

    // Writes the frame to every listed connection each time the interval passes without a status,
    // the same way as a status; one timer for the whole set. Runs until cancelled.
    boost::asio::awaitable<void> KeepIdleAlive(platform::websocket::SharedFrame frame,
                                               std::chrono::steady_clock::duration interval);

    // The relay is going away: every listed subscriber, and every one that joins from now on, is told
    // so (Connection::GoAway); each leaves once its peer has answered.
    boost::asio::awaitable<void> GoAway();
    // Subscribers listed now.
    std::size_t Listed() const { return listed_.load(); }

private:
    // Writes the frame to every listed connection; requires the lock.
    boost::asio::awaitable<void> WriteToAll(const platform::websocket::SharedFrame& frame, const char* what,
                                            bool moreFollows = false);

    boost::asio::any_io_executor executor_;
    StreamFormat format_;
    StreamSubscriberSettings settings_;
    SubscriberPlaces ownPlaces_;
    SubscriberPlaces& places_;
    std::atomic<std::size_t> listed_{0};

    // Guards the members below; held across the writes of a send, so that joiners wait for it.
    platform::AsyncMutex connectedSessionsMutex_;
    std::vector<std::shared_ptr<Connection>> connectedSessions_;
    LatestStatus latest_;
    platform::websocket::SharedFrame latestFrame_;    // the latest status as it goes on the wire, made once
    std::chrono::steady_clock::time_point lastWrite_; // of a status or a keep-alive frame
    std::atomic<int> heldBack_{0};                    // sends in a row that let the kernel hold the status back
    bool goingAway_ = false;
};

} // namespace quorvel
