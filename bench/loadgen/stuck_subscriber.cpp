/*
 * Makes connections that send one subscribe request and then go silent, so the server's writes
 * back up. A single coroutine takes each attempt through open, buffer size, connect and request in
 * turn, and a failure at any step only raises a counter. Sockets that got their request out are
 * handed to the shared figures.
 */
#include "stuck_subscriber.hpp"

#include <chrono>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "clock.hpp"

namespace loadgen {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Errors come back as values instead of exceptions, so one refused connection does not end the
// coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string RequestFor(const Target& target, const StuckPlan& plan, bool websocket)
{
    if (websocket) {
        return "GET " + target.subscribePath + " HTTP/1.1\r\nHost: " + target.HostHeader() +
               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n";
    }
    return "GET " + plan.ssePath + " HTTP/1.1\r\nHost: " + target.HostHeader() +
           "\r\nAccept: text/event-stream\r\nCache-Control: no-cache\r\n\r\n";
}

} // namespace

asio::awaitable<void> RunStuckJoins(const Target& target, StuckPlan plan, StuckFigures& figures)
{
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    const auto every = SecondsToNs(plan.everyS);
    // Due times step from firstNs, not from the last join, so a slow connect does not shift later
    // ones.
    for (std::int64_t due = plan.firstNs; due < plan.untilNs; due += every) {
        timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due)));
        co_await timer.async_wait(use_tuple);
        // A slow earlier attempt can delay this one past the end although its due time lay before
        // it.
        if (NowNs() >= plan.untilNs) break;
        // With "both", joins 0, 2, 4 use the websocket; a failed attempt leaves the count alone,
        // so the next tries the same kind.
        const bool websocket = plan.kind == "ws" || (plan.kind == "both" && figures.joins % 2 == 0);
        auto socket = std::make_unique<tcp::socket>(executor);
        if (OpenFor(target, *socket)) {
            ++figures.failures;
            continue;
        }
        // Before connecting, so that the window the connection offers is small from the start.
        ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVBUF, &plan.receiveBuffer, sizeof plan.receiveBuffer);
        auto [connectError] = co_await socket->async_connect(target.server, use_tuple);
        if (connectError) {
            ++figures.failures;
            continue;
        }
        const std::string request = RequestFor(target, plan, websocket);
        auto [writeError, written] = co_await asio::async_write(*socket, asio::buffer(request), use_tuple);
        if (writeError) {
            ++figures.failures;
            continue;
        }
        ++figures.joins;
        // Destroying the socket would close the connection.
        figures.sockets.push_back(std::move(socket));
    }
}

} // namespace loadgen
