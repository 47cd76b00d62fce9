#include "platform/websocket/fan_out.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::websocket {

namespace asio = boost::asio;

FanOut::FanOut(const asio::any_io_executor& executor, FailureHandler onFailure)
    : executor_(executor), onFailure_(std::move(onFailure)), allWritten_(executor, 1)
{
}

asio::awaitable<void> FanOut::Write(const std::vector<std::shared_ptr<Connection>>& connections,
                                    std::shared_ptr<const std::string> frame,
                                    std::chrono::steady_clock::duration timeLimit)
{
    if (connections.empty()) co_return;
    remaining_.store(connections.size());
    for (const auto& connection : connections) connection->StartMessageWrite(frame, this);

    asio::steady_timer timer(executor_, timeLimit);
    auto [order, receiveError, timerError] =
        co_await asio::experimental::make_parallel_group(allWritten_.async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) co_return;

    // Out of time: give up the writes still going; each then reports its failure at once.
    for (const auto& connection : connections) connection->AbortMessageWrite();
    co_await allWritten_.async_receive(asio::as_tuple(asio::use_awaitable));
}

void FanOut::MessageWritten(Connection& connection, const Error& error)
{
    if (error && onFailure_) onFailure_(connection, error);
    if (remaining_.fetch_sub(1) == 1) allWritten_.try_send(boost::system::error_code{});
}

} // namespace platform::websocket
