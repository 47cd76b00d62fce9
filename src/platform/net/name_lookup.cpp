#include "platform/net/name_lookup.hpp"

#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/posix/error_text.hpp"

namespace platform::net {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

Result<Endpoints> SystemLookup(const std::string& host, const std::string& port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int code = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (code != 0) {
        std::string cause = code == EAI_SYSTEM ? posix::SystemErrorText(errno) : ::gai_strerror(code);
        return Error::New(fmt::format("lookup {}: {}", host, cause));
    }
    Endpoints endpoints;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            endpoints.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)), ntohs(in->sin_port));
        } else if (entry->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
            endpoints.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id), ntohs(in6->sin6_port));
        }
    }
    ::freeaddrinfo(found);
    if (endpoints.empty()) return Error::New(fmt::format("lookup {}: no addresses", host));
    return endpoints;
}

namespace detail {

// One lookup of one host and port, and the coroutines that wait for its end. Lookup threads and
// waiters share it.
class Lookup {
public:
    // A waiting coroutine: its timer wakes at its deadline, or when the lookup ends and cancels it.
    struct Waiter {
        asio::any_io_executor executor;
        asio::steady_timer* wake; // null once the waiter has left; touched only on its executor
    };

    Lookup(std::string host, std::string port) : host_(std::move(host)), port_(std::move(port)) {}

    const std::string& Host() const { return host_; }
    const std::string& Port() const { return port_; }

    // Called by the thread about to run the lookup: false, and the lookup ends unrun, when all who
    // awaited it have given up.
    bool Start()
    {
        std::lock_guard lock(mutex_);
        if (!waiters_.empty() || !awaited_) return true;
        abandoned_ = true;
        end(Error::New("lookup abandoned"));
        return false;
    }

    void Finish(Result<Endpoints> result)
    {
        std::lock_guard lock(mutex_);
        end(std::move(result));
    }

    bool Ended() const
    {
        std::lock_guard lock(mutex_);
        return result_.has_value();
    }

    bool Abandoned() const
    {
        std::lock_guard lock(mutex_);
        return abandoned_;
    }

    // The result if the lookup has ended; otherwise registers the waiter and returns nothing.
    std::optional<Result<Endpoints>> Join(const std::shared_ptr<Waiter>& waiter)
    {
        std::lock_guard lock(mutex_);
        if (result_) return result_;
        waiters_.push_back(waiter);
        awaited_ = true;
        return std::nullopt;
    }

    // After this the lookup no longer reaches the waiter's executor.
    void Leave(const Waiter* waiter)
    {
        std::lock_guard lock(mutex_);
        std::erase_if(waiters_, [waiter](const auto& entry) { return entry.get() == waiter; });
    }

    std::optional<Result<Endpoints>> Outcome() const
    {
        std::lock_guard lock(mutex_);
        return result_;
    }

private:
    void end(Result<Endpoints> result)
    {
        result_ = std::move(result);
        // Posted under the lock: a registered waiter's coroutine, and so its executor, still exists.
        for (auto& waiter : waiters_) {
            asio::post(waiter->executor, [waiter] {
                if (waiter->wake != nullptr) waiter->wake->cancel();
            });
        }
        waiters_.clear();
    }

    const std::string host_;
    const std::string port_;
    mutable std::mutex mutex_;
    std::optional<Result<Endpoints>> result_;
    bool abandoned_ = false;
    bool awaited_ = false;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

// A queue of lookups and at most maxThreads threads that take them; a thread ends when the queue is
// empty. Each thread owns the pool with its callers, so the pool lasts until the last lookup ends.
class LookupPool : public std::enable_shared_from_this<LookupPool> {
public:
    LookupPool(LookupFunction lookup, std::size_t maxThreads)
        : lookup_(std::move(lookup)), maxThreads_(maxThreads == 0 ? 1 : maxThreads)
    {
    }

    void Submit(std::shared_ptr<Lookup> lookup)
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(lookup));
        if (threads_ == maxThreads_) return;
        try {
            std::thread([self = shared_from_this()] { self->work(); }).detach();
            ++threads_;
        } catch (const std::system_error&) {
            // No thread for now: the lookup waits for a running one, or for the next lookup's thread.
        }
    }

private:
    void work()
    {
        for (;;) {
            std::shared_ptr<Lookup> next;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty()) {
                    --threads_;
                    return;
                }
                next = std::move(queue_.front());
                queue_.pop_front();
            }
            if (next->Start()) next->Finish(run(next->Host(), next->Port()));
        }
    }

    Result<Endpoints> run(const std::string& host, const std::string& port) const
    {
        try {
            return lookup_(host, port);
        } catch (const std::exception& failure) {
            return Error::New(fmt::format("lookup {}: {}", host, failure.what()));
        }
    }

    const LookupFunction lookup_;
    const std::size_t maxThreads_;
    std::mutex mutex_;
    std::deque<std::shared_ptr<Lookup>> queue_;
    std::size_t threads_ = 0;
};

} // namespace detail

namespace {

// The lookup's result when it ends before the deadline, nothing at the deadline.
asio::awaitable<std::optional<Result<Endpoints>>> AwaitEnd(std::shared_ptr<detail::Lookup> lookup,
                                                           Clock::time_point deadline)
{
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer wake(executor, deadline);
    auto waiter = std::make_shared<detail::Lookup::Waiter>(detail::Lookup::Waiter{executor, &wake});
    if (auto ended = lookup->Join(waiter)) co_return ended;
    // Runs even when the frame is destroyed unresumed, and before the timer goes.
    struct Leave {
        detail::Lookup& lookup;
        detail::Lookup::Waiter& waiter;
        ~Leave()
        {
            lookup.Leave(&waiter);
            waiter.wake = nullptr;
        }
    } leave{*lookup, *waiter};
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return lookup->Outcome();
}

} // namespace

NameLookup::NameLookup(LookupFunction lookup, std::size_t maxThreads)
    : pool_(std::make_shared<detail::LookupPool>(std::move(lookup), maxThreads))
{
}

asio::awaitable<Result<Endpoints>> NameLookup::LookUp(std::string host, std::string port, Clock::time_point deadline,
                                                      LookupSlot& slot) const
{
    for (;;) {
        std::shared_ptr<detail::Lookup> lookup;
        {
            std::lock_guard lock(slot.mutex_);
            if (!slot.outstanding_ || slot.outstanding_->Ended()) {
                slot.outstanding_ = std::make_shared<detail::Lookup>(host, port);
                pool_->Submit(slot.outstanding_);
            }
            lookup = slot.outstanding_;
        }
        auto ended = co_await AwaitEnd(lookup, deadline);
        if (!ended) co_return Error::New("time limit exceeded");
        // Another name's lookup, or one given up before it ran, has ended: now this one's turn.
        if (lookup->Abandoned() || lookup->Host() != host || lookup->Port() != port) continue;
        co_return std::move(*ended);
    }
}

} // namespace platform::net
