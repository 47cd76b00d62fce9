#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/async_semaphore.hpp"

namespace platform {

// A mutual-exclusion lock for coroutines: waiting for it suspends the coroutine instead of blocking
// a thread, and it may be held across co_await. Waiters get it in the order they asked.
class AsyncMutex {
public:
    explicit AsyncMutex(const boost::asio::any_io_executor& executor) : semaphore_(executor, 1) {}

    using Guard = AsyncSemaphore::Permit;

    boost::asio::awaitable<Guard> Lock() { return semaphore_.Acquire(); }

private:
    AsyncSemaphore semaphore_;
};

} // namespace platform
