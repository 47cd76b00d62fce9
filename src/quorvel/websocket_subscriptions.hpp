#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/async_mutex.hpp"
#include "platform/error.hpp"
#include "platform/http/handler.hpp"
#include "platform/websocket/connection.hpp"
#include "quorvel/broadcaster.hpp"

namespace quorvel {

// A joining subscriber gets the stored payload when it is at most this old (exactly this old included).
inline constexpr auto initialPayloadMaxAge = std::chrono::seconds(300);

// How long one message may take to reach one subscriber. Writes happen under the handler's lock, so
// this bounds how long a subscriber that stopped reading can hold up the relay: long enough for a
// large status over a slow on-board link, short enough that producers, who wait once the queue of
// ten is full, stall no longer than the HTTP server's own read limit.
inline constexpr auto websocketWriteTimeLimit = std::chrono::seconds(5);

struct WebsocketSubscriptionSettings {
    std::chrono::steady_clock::duration writeTimeLimit = websocketWriteTimeLimit;
    // Joins are refused (503) while fewer descriptors than this are left, so that producers, probes,
    // pushes and files always get one; 0 turns the check off.
    std::size_t descriptorReserve = 0;
    // Monotonic clock for the age of the stored payload; a test seam.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// Websocket subscribers on "/subscribe_ws": each receives every status payload as one text message
// (canonical JSON and a line feed), and on joining the stored one when it is fresh enough.
class WebsocketSubscriptionHandler : public platform::http::HttpHandler,
                                     public Broadcaster,
                                     private platform::websocket::ReadObserver {
public:
    WebsocketSubscriptionHandler(const boost::asio::any_io_executor& executor, WebsocketSubscriptionSettings settings);

    boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& writer,
                                           const platform::http::Request& request) override;

    // Returns once the payload has been written to every listed connection, or the write has failed.
    boost::asio::awaitable<void> Broadcast(SharedStatusPayload payload) override;

    // Called when a peer sends a close frame.
    platform::Error WebsocketCloseHandler(int code, std::string_view text);

private:
    using Connection = platform::websocket::Connection;

    // Reads and discards what the subscriber sends until its connection ends; then monitorEnded
    // removes and closes it.
    void monitorTask(const std::shared_ptr<Connection>& connection);
    boost::asio::awaitable<void> monitorEnded(std::shared_ptr<Connection> connection, platform::Error why);
    boost::asio::awaitable<void> removeConnection(const std::shared_ptr<Connection>& connection);

    void PeerClosing(Connection& connection, int code, std::string_view reason) override;
    void ReadEnded(Connection& connection, const platform::Error& why) override;
    bool storedPayloadIsFresh() const;
    // Takes a descriptor for one more subscriber, or refuses when that would eat into the reserve;
    // logs once per burst of refusals. A taken place is given back by leave().
    bool takePlace();
    void leave();

    boost::asio::any_io_executor executor_;
    WebsocketSubscriptionSettings settings_;

    // Subscribers hold their descriptors for long; other connections only briefly.
    std::atomic<std::size_t> places_{0};
    std::atomic<bool> refusingJoins_{false};
    std::atomic<std::uint64_t> refusedJoins_{0};

    // Guards the three members below; held across the writes of a broadcast or a join.
    platform::AsyncMutex connectedSessionsMutex_;
    std::vector<std::shared_ptr<Connection>> connectedSessions_; // in the order they joined
    SharedStatusPayload currentPayload_;
    std::shared_ptr<const std::string> currentFrame_;            // currentPayload_ as a message frame
    // Unset until the first broadcast: the Unix epoch, far older than any age limit.
    std::optional<std::chrono::steady_clock::time_point> lastUpdate_;
};

std::unique_ptr<WebsocketSubscriptionHandler> NewWebSocketSubscriptionHandler(
    const boost::asio::any_io_executor& executor, WebsocketSubscriptionSettings settings = {});

} // namespace quorvel
