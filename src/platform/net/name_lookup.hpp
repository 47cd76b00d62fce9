#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/error.hpp"

namespace platform::net {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// A blocking lookup of a host name and a numeric port: the system's, or a stand-in in tests.
using LookupFunction = std::function<Result<Endpoints>(const std::string& host, const std::string& port)>;

// getaddrinfo for TCP; the error text is "lookup <host>: <cause>".
Result<Endpoints> SystemLookup(const std::string& host, const std::string& port);

namespace detail {
class Lookup;
class LookupPool;
} // namespace detail

// Where a caller keeps its outstanding lookup (one slot per destination, e.g. per subscriber), so that a
// name server that does not answer costs one lookup, not one per attempt. The slot must outlive the
// lookups awaited through it; the lookup itself may outlive the slot.
class LookupSlot {
public:
    LookupSlot() = default;
    LookupSlot(const LookupSlot&) = delete;
    LookupSlot& operator=(const LookupSlot&) = delete;

private:
    friend class NameLookup;
    std::mutex mutex_;
    std::shared_ptr<detail::Lookup> outstanding_;
};

// Runs lookups on threads of its own, at most maxThreads at once (more wait for a thread), so that a
// hanging lookup of one name delays no other. A caller waits no longer than its deadline: a lookup
// that outlives it goes on in the background, and its result goes to whoever awaits it then through
// the same slot, or nowhere. The threads share ownership of what they use, so the NameLookup, its
// callers and their slots may go while lookups still run.
class NameLookup {
public:
    explicit NameLookup(LookupFunction lookup = SystemLookup, std::size_t maxThreads = 8);

    // The addresses of host:port, or "time limit exceeded" at the deadline, or the lookup's error. If
    // the slot has a lookup of the same host and port running, this joins it; if of another, this
    // first waits for that one to end. The awaiting coroutine's executor must run its handlers one
    // at a time (a strand or a single-threaded io_context); the result is delivered there.
    boost::asio::awaitable<Result<Endpoints>> LookUp(std::string host, std::string port,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     LookupSlot& slot) const;

private:
    std::shared_ptr<detail::LookupPool> pool_;
};

} // namespace platform::net
