#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

// A counting semaphore for coroutines: waiting for a permit suspends the coroutine, never a thread,
// and waiters are served in the order they asked. A wait may be bounded by a deadline.
class AsyncSemaphore {
public:
    AsyncSemaphore(const boost::asio::any_io_executor& executor, std::size_t permits) : slots_(executor, permits) {}

    // Held while alive; gives the permit back when it goes.
    class Permit {
    public:
        explicit Permit(AsyncSemaphore* semaphore) : semaphore_(semaphore) {}
        Permit(Permit&& other) noexcept : semaphore_(other.semaphore_) { other.semaphore_ = nullptr; }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        Permit& operator=(Permit&&) = delete;
        ~Permit()
        {
            if (semaphore_ != nullptr) semaphore_->Release();
        }

    private:
        AsyncSemaphore* semaphore_;
    };

    boost::asio::awaitable<Permit> Acquire()
    {
        // A free permit is taken without suspending; only a wait goes through the io loop.
        if (slots_.try_send(boost::system::error_code{})) co_return Permit(this);
        co_await slots_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
        co_return Permit(this);
    }

    // A permit, or none when the deadline passed first.
    boost::asio::awaitable<std::optional<Permit>> Acquire(std::chrono::steady_clock::time_point deadline)
    {
        if (slots_.try_send(boost::system::error_code{})) co_return Permit(this);
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
        auto [order, sendError, timerError] =
            co_await boost::asio::experimental::make_parallel_group(slots_.async_send(boost::system::error_code{},
                                                                                      boost::asio::deferred),
                                                                    timer.async_wait(boost::asio::deferred))
                .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
        // The send may have gone through just as the timer fired: then the permit is held all the same.
        if (!sendError) co_return Permit(this);
        co_return std::nullopt;
    }

private:
    void Release()
    {
        slots_.try_receive([](boost::system::error_code) {});
    }

    // Holding a permit is having put one token into one of the slots.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slots_;
};

} // namespace platform
