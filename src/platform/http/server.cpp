/*
 * Listens on a TCP port, starts a coroutine for each accepted connection and shuts the whole down.
 * Opening, accepting and closing the acceptor run on its strand, while connections run on the
 * io_context's own executor. The map of connections, the shutdown flag and the local endpoint are
 * written under mutex_, so Shutdown can work from another thread: it sets the flag, closes the
 * acceptor and idle connections, then waits until Forget has removed the last entry or the
 * deadline passes.
 */
#include "platform/http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/detail/connection.hpp"
#include "platform/net/socket_count.hpp"
#include "platform/task.hpp"

namespace platform::http {

namespace asio = boost::asio;
using detail::Connection;
using tcp = asio::ip::tcp;

const Error Server::ErrServerClosed = Error::New("server closed");

namespace {

// Dead peers (a train leaving the network) are noticed within about a minute even on connections
// that only receive, such as subscribers.
void ConfigureAcceptedSocket(tcp::socket& socket)
{
    // A socket that refuses an option still works, so failures here do not cost the connection.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    // The first probe goes out after 15 idle seconds, then one every 15 seconds; four unanswered
    // ones end the connection, about 15 + 4 * 15 = 75 seconds after the last traffic.
    int idle = 15, interval = 15, count = 4;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

bool IsOutOfDescriptors(const boost::system::error_code& ec)
{
    // The first error is the process's own limit; ENFILE is the limit of the whole system, which
    // Asio has no named error for.
    return ec == asio::error::no_descriptors ||
           (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

bool IsResourceShortage(const boost::system::error_code& ec)
{
    return IsOutOfDescriptors(ec) || ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

} // namespace

Server::Server(asio::io_context& io, HandlerFunc handler, ServerSettings settings)
    : io_(io), handler_(std::move(handler)), settings_(settings), requestMemory_(settings.requestMemory),
      acceptor_(asio::make_strand(io))
{
}

Server::~Server() = default;

asio::awaitable<Error> Server::ListenAndServe(std::int64_t port)
{
    // Shutdown alone ends the accept loop. The caller's cancellation is not passed in: Asio 1.81 hands
    // it to a coroutine on another executor through a raw pointer that may outlive the coroutine.
    co_return co_await asio::co_spawn(acceptor_.get_executor(), Listen(port),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

asio::awaitable<Error> Server::Listen(std::int64_t port)
{
    // A Shutdown that came before listening began ends the call here, before a socket is opened.
    if (ShuttingDown()) co_return ErrServerClosed;
    if (port < 0 || port > 65535) co_return Error::New(fmt::format("listen tcp: address {}: invalid port", port));
    auto listenError = [port](const boost::system::error_code& ec) {
        return Error::New(fmt::format("listen tcp :{}: {}", port, ec.message()));
    };

    boost::system::error_code ec;
    tcp::endpoint endpoint(tcp::v6(), static_cast<unsigned short>(port));
    acceptor_.open(endpoint.protocol(), ec);
    // A host without IPv6 gets an IPv4 socket instead; any other failure to open falls through to
    // the common error exit.
    if (ec == asio::error::address_family_not_supported) {
        endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
        acceptor_.open(endpoint.protocol(), ec);
    } else if (!ec) {
        // Has to be set before bind, after which the system no longer accepts the change.
        acceptor_.set_option(asio::ip::v6_only(false), ec); // one socket for IPv4 and IPv6
    }
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        co_return listenError(ec);
    }
    // Asked from the socket because port 0 lets the system choose: the endpoint then holds the
    // real port.
    const tcp::endpoint listeningAt = acceptor_.local_endpoint(ec);
    {
        std::lock_guard lock(mutex_);
        localEndpoint_ = listeningAt;
    }
    // Called once the socket listens but before the first accept; peers connecting meanwhile wait
    // in the backlog.
    if (settings_.listening) settings_.listening(listeningAt);
    co_return co_await AcceptLoop();
}

asio::awaitable<Error> Server::AcceptLoop()
{
    constexpr auto shortestPause = std::chrono::milliseconds(5);
    // Out of descriptors, the next try comes soon after one is freed; memory may take longer to return.
    constexpr auto longestPauseForDescriptors = std::chrono::milliseconds(100);
    constexpr auto longestPause = std::chrono::milliseconds(1000);
    auto backoff = shortestPause;
    for (;;) {
        // One thread runs the io_context: connections share its executor and need no strands.
        auto [ec, accepted] = co_await acceptor_.async_accept(io_.get_executor(), asio::as_tuple(asio::use_awaitable));
        // Tested before ec, so a socket accepted just as the shutdown began is dropped, and
        // thereby closed, instead of being served.
        if (ShuttingDown()) co_return ErrServerClosed;
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return ErrServerClosed;
            if (IsResourceShortage(ec)) {
                // Out of descriptors or memory: wait for connections to end rather than spin. Idle
                // keep-alive connections give their descriptors back at once.
                bool descriptors = IsOutOfDescriptors(ec);
                if (descriptors) CloseIdleConnections();
                asio::steady_timer pause(acceptor_.get_executor(), backoff);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                // Doubles up to the limit for the kind of shortage: 5, 10, 20, 40, 80, then 100 ms
                // for descriptors; for memory it goes on to 640, then 1000 ms.
                backoff = std::min(backoff * 2, descriptors ? longestPauseForDescriptors : longestPause);
            }
            // Errors other than a shortage, such as a peer that gave up before being accepted, are
            // retried without a pause.
            continue;
        }
        backoff = shortestPause;
        tcp::socket socket(std::move(accepted));
        ConfigureAcceptedSocket(socket);
        auto connection = std::make_shared<Connection>(*this, std::move(socket));
        // Entered before the coroutine is spawned, so that the connection is already in the map
        // when it first runs.
        Track(connection);
        // Fetched in a statement of its own: as arguments of one call, the move below could empty
        // the pointer before GetExecutor is reached.
        auto executor = connection->GetExecutor();
        Spawn(executor, Connection::Run(std::move(connection)), "http connection");
        // Producers and probes come now and then on fresh connections: keep descriptors for them.
        if (settings_.descriptorReserve > 0 && net::DescriptorsLeft() < settings_.descriptorReserve) {
            CloseIdleConnections();
        }
    }
}

// Blocks the calling thread. It must not be the thread running the io_context, or the connections
// waited for could not finish.
void Server::Shutdown(std::chrono::steady_clock::time_point deadline)
{
    std::vector<std::shared_ptr<Connection>> idle;
    {
        std::lock_guard lock(mutex_);
        shuttingDown_ = true;
        idle = IdleConnectionsLocked();
    }
    // Posted because the acceptor is used on its strand; closing it makes a pending accept
    // complete with an error, which ends AcceptLoop.
    asio::post(acceptor_.get_executor(), [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    });
    // Done after mutex_ is released, since a connection that got to Forget from here would lock it
    // again.
    for (auto& connection : idle) connection->CloseIdle();

    std::unique_lock lock(mutex_);
    // Returns at once when no connection is left; at the deadline it returns even though some
    // remain.
    drained_.wait_until(lock, deadline, [this] { return connections_.empty(); });
}

void Server::CloseIdleConnections()
{
    std::vector<std::shared_ptr<Connection>> idle;
    {
        std::lock_guard lock(mutex_);
        idle = IdleConnectionsLocked();
    }
    for (auto& connection : idle) connection->CloseIdle();
}

// The caller must hold mutex_. The result holds shared pointers, so the connections stay alive
// after the lock is released.
std::vector<std::shared_ptr<Connection>> Server::IdleConnectionsLocked() const
{
    std::vector<std::shared_ptr<Connection>> idle;
    for (const auto& [key, tracked] : connections_) {
        // The map does not own connections: one that is just being destroyed yields null and is
        // skipped.
        auto connection = tracked.lock();
        if (connection && connection->WaitsForRequest()) idle.push_back(std::move(connection));
    }
    return idle;
}

std::optional<tcp::endpoint> Server::LocalEndpoint() const
{
    std::lock_guard lock(mutex_);
    return localEndpoint_;
}

void Server::Track(const std::shared_ptr<Connection>& connection)
{
    std::lock_guard lock(mutex_);
    // Keyed by address so that Forget can find the entry from a plain pointer.
    connections_[connection.get()] = connection;
}

void Server::Forget(Connection* connection)
{
    std::lock_guard lock(mutex_);
    connections_.erase(connection);
    // Wakes Shutdown only for the last connection; the waiter cannot proceed until this lock is
    // released.
    if (connections_.empty()) drained_.notify_all();
}

} // namespace platform::http
