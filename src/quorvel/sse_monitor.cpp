/*
 * Ends an event stream subscription: the read callback only spawns a tracked task, which does the
 * waiting and closing.
 */
#include "quorvel/sse_monitor.hpp"

#include "logging/log.hpp"

namespace quorvel {

void SseMonitor::ReadEnded(Connection& connection, const platform::Error& why)
{
    // The shared pointer keeps the connection alive until the task is done.
    tasks_.Spawn(connection.GetExecutor(), Ended(connection.shared_from_this(), why), "sse monitor");
}

boost::asio::awaitable<void> SseMonitor::Ended(std::shared_ptr<Connection> connection, platform::Error why)
{
    logging::Info(logging::ErrorField(why), "SSE client {} left", connection->RemoteAddress());
    co_await subscribers_.Leave(connection);
    if (platform::Error error = connection->Close()) logging::Debug(logging::ErrorField(error), "Close() failed");
}

} // namespace quorvel
