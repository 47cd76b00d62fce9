/*
 * Lets payloads without the marker pass at once; one that contains it suspends the calling
 * coroutine on a timer that never expires.
 */
#include "quorvel/dispatch_stall_for_test.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"

namespace quorvel {

namespace asio = boost::asio;

asio::awaitable<void> DispatchStallForTest::Broadcast(SharedStatusPayload payload)
{
    if (payload->Json().find(marker_) == std::string_view::npos) co_return;
    logging::Warning("dispatch loop stalled by a test");
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    boost::system::error_code cancelled;
    // Cancelling the wait stores its error in cancelled instead of throwing, so the coroutine runs
    // on to its end.
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
}

} // namespace quorvel
