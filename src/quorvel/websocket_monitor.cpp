/*
 * Logs how websocket subscribers end and takes them off the list. A peer's close is only logged;
 * the end of reading spawns the task that unlists and closes.
 */
#include "quorvel/websocket_monitor.hpp"

#include "logging/log.hpp"

namespace quorvel {

void WebsocketMonitor::PeerClosing(Connection&, int code, std::string_view reason)
{
    WebsocketCloseHandler(code, reason);
}

void WebsocketMonitor::WebsocketCloseHandler(int code, std::string_view text)
{
    logging::Info("Websocket connection closed ({} {})", code, text);
}

void WebsocketMonitor::ReadEnded(Connection& connection, const platform::Error& why)
{
    // The task may outlast this callback, so it owns a reference to the connection and a copy of
    // the error.
    tasks_.Spawn(connection.GetExecutor(), monitorEnded(connection.shared_from_this(), why), "websocket monitor");
}

boost::asio::awaitable<void> WebsocketMonitor::monitorEnded(std::shared_ptr<Connection> connection, platform::Error why)
{
    const std::string& address = connection->RemoteAddress();
    logging::Warning(logging::ErrorField(why), "Error on websocket opened from {}", address);
    // Waits for a running send, then unlists before closing, so no later broadcast picks a closed
    // connection.
    co_await subscribers_.Leave(connection);
    if (platform::Error error = connection->Close()) logging::Debug(logging::ErrorField(error), "Close() failed");
    logging::Debug("Ending monitorTask for connection from {}", address);
}

} // namespace quorvel
