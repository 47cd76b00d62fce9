#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

// A mutual-exclusion lock for coroutines: waiting for it suspends the coroutine instead of blocking
// a thread, and it may be held across co_await. Waiters get it in the order they asked.
class AsyncMutex {
public:
    explicit AsyncMutex(const boost::asio::any_io_executor& executor) : slot_(executor, 1) {}

    class Guard {
    public:
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        Guard(Guard&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard()
        {
            if (mutex_ != nullptr) mutex_->Unlock();
        }

    private:
        AsyncMutex* mutex_;
    };

    boost::asio::awaitable<Guard> Lock()
    {
        co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
        co_return Guard(this);
    }

private:
    void Unlock()
    {
        slot_.try_receive([](boost::system::error_code) {});
    }

    // Holding the lock is having put the one token into the one slot.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

} // namespace platform
