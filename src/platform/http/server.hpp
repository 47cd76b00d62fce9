#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/error.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/memory_budget.hpp"

namespace platform::http {

namespace detail {
class Connection;
}

struct ServerSettings {
    // Request line, headers and body must arrive within this time of the request's start; a kept-alive
    // connection waits as long for its next request.
    std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(5);
    // Each answer must be taken by the client within this time, or the connection is closed: a client
    // that sends requests but does not read cannot hold the connection.
    std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(5);
    std::uint32_t headerLimit = 1u << 20;
    // Bytes that the requests being read may hold over all connections together, in their header
    // fields, read buffers and bodies; a request that needs more is answered 503. 0: no bound.
    std::size_t requestMemory = 0;
    // When fewer descriptors than this are left after an accept, idle keep-alive connections are closed
    // so that new clients still get one; 0 turns this off.
    std::size_t descriptorReserve = 0;
    // Called once the server listens, with where (the port the system chose for port 0); on the
    // acceptor's strand. Empty: nothing is called.
    std::function<void(const boost::asio::ip::tcp::endpoint&)> listening;
};

// HTTP/1.1 server: one coroutine per connection, keep-alive, a read deadline per request, graceful
// shutdown, and hand-over of a connection to a handler that upgrades it. One thread runs the
// io_context: the connections share its executor.
class Server {
public:
    Server(boost::asio::io_context& io, HandlerFunc handler, ServerSettings settings);
    ~Server();

    // Listens on every local address at the port and serves until Shutdown or a failure; the result
    // says why serving ended (ErrServerClosed after Shutdown).
    boost::asio::awaitable<Error> ListenAndServe(std::int64_t port);

    // Stops listening, closes idle connections and waits for requests in progress until they are done
    // or the deadline passes. Blocks: call it from a thread that does not run the io_context.
    void Shutdown(std::chrono::steady_clock::time_point deadline);

    // Closes the connections that wait for their next request; requests in progress go on. Any thread.
    void CloseIdleConnections();

    // Where the server listens, once it does (a port of 0 asks the system for a free one).
    std::optional<boost::asio::ip::tcp::endpoint> LocalEndpoint() const;

    // What the requests being read hold of the request memory budget now.
    std::size_t RequestMemoryInUse() const { return requestMemory_.Used(); }
    // New bounds for what comes next (see ServerSettings): requests read from now on and accepts from now
    // on. On the io_context's thread.
    void SetRequestMemory(std::size_t bytes) { requestMemory_.SetLimit(bytes); }
    void SetDescriptorReserve(std::size_t descriptors) { settings_.descriptorReserve = descriptors; }

    static const Error ErrServerClosed;

private:
    friend class detail::Connection;

    // Run on the acceptor's executor, where Shutdown closes the acceptor.
    boost::asio::awaitable<Error> Listen(std::int64_t port);
    boost::asio::awaitable<Error> AcceptLoop();
    std::vector<std::shared_ptr<detail::Connection>> IdleConnectionsLocked() const;
    void Track(const std::shared_ptr<detail::Connection>& connection);
    void Forget(detail::Connection* connection);
    // True once Shutdown has begun: a connection then closes instead of waiting for its next request.
    // Any thread.
    bool ShuttingDown() const { return shuttingDown_.load(); }

    boost::asio::io_context& io_;
    HandlerFunc handler_;
    ServerSettings settings_;
    MemoryBudget requestMemory_;
    boost::asio::ip::tcp::acceptor acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable drained_;
    std::atomic<bool> shuttingDown_{false}; // set under the mutex
    std::optional<boost::asio::ip::tcp::endpoint> localEndpoint_;
    // Each connection from its start to its end, under the mutex: read when idle ones are to close.
    std::unordered_map<detail::Connection*, std::weak_ptr<detail::Connection>> connections_;
};

} // namespace platform::http
