#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"
#include "platform/task_group.hpp"
#include "platform/websocket/connection.hpp"
#include "quorvel/stream_subscribers.hpp"

namespace quorvel {

// Watches event stream subscribers: the connection reads and discards whatever they send; once reading
// ends (the peer left, or a write failed and closed it), this unlists the connection and closes it.
class SseMonitor : private platform::websocket::ReadObserver {
public:
    using Connection = platform::websocket::Connection;

    SseMonitor(StreamSubscribers& subscribers, platform::TaskGroup& tasks) : subscribers_(subscribers), tasks_(tasks) {}

    // Starts watching a listed connection until it ends.
    void Watch(const std::shared_ptr<Connection>& connection) { connection->StartReading(this); }

private:
    void PeerClosing(Connection&, int, std::string_view) override {} // plain streams have no close frame
    void ReadEnded(Connection& connection, const platform::Error& why) override;
    boost::asio::awaitable<void> Ended(std::shared_ptr<Connection> connection, platform::Error why);

    StreamSubscribers& subscribers_;
    platform::TaskGroup& tasks_;
};

} // namespace quorvel
