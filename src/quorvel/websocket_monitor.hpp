#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"
#include "platform/task_group.hpp"
#include "platform/websocket/connection.hpp"
#include "quorvel/websocket_subscribers.hpp"

namespace quorvel {

// Watches what websocket subscribers send. The connection itself reads and discards their messages
// and answers pings and close frames; this logs a peer's close and, once reading ends, unlists the
// connection and closes it.
class WebsocketMonitor : private platform::websocket::ReadObserver {
public:
    using Connection = platform::websocket::Connection;

    WebsocketMonitor(WebsocketSubscribers& subscribers, platform::TaskGroup& tasks)
        : subscribers_(subscribers), tasks_(tasks)
    {
    }

    // Starts watching a listed connection until it ends.
    void monitorTask(const std::shared_ptr<Connection>& connection) { connection->StartReading(this); }

private:
    void PeerClosing(Connection& connection, int code, std::string_view reason) override;
    // Logs the peer's close; the connection answers it and ends reading on its own.
    void WebsocketCloseHandler(int code, std::string_view text);
    void ReadEnded(Connection& connection, const platform::Error& why) override;
    boost::asio::awaitable<void> monitorEnded(std::shared_ptr<Connection> connection, platform::Error why);

    WebsocketSubscribers& subscribers_;
    platform::TaskGroup& tasks_;
};

} // namespace quorvel
