/*
 * Sends statuses to the server as HTTP POSTs, written by hand and answered through Beast's parser.
 * RunProducer loops over one connection: wait for the due time, connect if needed, stamp and build
 * the body, exchange, then record the outcome in ProducerResult. RegisterClassic and PublishPrimer
 * send a single request through PostOnce, on a connection of its own. The coroutines hold
 * references to their target, window and result, so these must outlive them.
 */
#include "producer.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "clock.hpp"
#include "status_message.hpp"

namespace loadgen {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Makes each operation return its error code as the first tuple element instead of throwing, so a
// broken connection becomes an ordinary result.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Content-Length is the body's size in bytes; the server finds the end of the request by it, so
// the body must be appended unchanged.
std::string PostRequest(const Target& target, std::string_view path, std::string_view body)
{
    std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + target.HostHeader() +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n";
    request += body;
    return request;
}

// Sends one request on the connection and reads the answer's status; 0 when the exchange failed.
asio::awaitable<unsigned> Exchange(tcp::socket& socket, boost::beast::flat_buffer& buffer, const std::string& request,
                                   bool& keepAlive)
{
    auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
    if (writeError) co_return 0;
    http::response_parser<http::string_body> parser;
    // An answer body over 1 MiB ends as a read error, and so as status 0.
    parser.body_limit(1 << 20);
    // The buffer belongs to the caller because a read may take in bytes beyond this answer, which
    // the next call on the same connection needs.
    auto [readError, read] = co_await http::async_read(socket, buffer, parser, use_tuple);
    if (readError) co_return 0;
    keepAlive = parser.get().keep_alive();
    co_return parser.get().result_int();
}

asio::awaitable<bool> Connect(const Target& target, tcp::socket& socket)
{
    if (OpenFor(target, socket)) co_return false;
    auto [ec] = co_await socket.async_connect(target.server, use_tuple);
    if (ec) co_return false;
    // Without this, Nagle's algorithm could hold back small writes and add its delay to the
    // measured times.
    socket.set_option(tcp::no_delay(true));
    co_return true;
}

} // namespace

asio::awaitable<void> RunProducer(const Target& target, const RunWindow& window, ProducerPlan plan,
                                  ProducerResult& result)
{
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    boost::beast::flat_buffer buffer;
    asio::steady_timer pace(executor);
    bool connected = false;
    double nextNs = static_cast<double>(plan.firstSendNs);
    for (std::uint64_t seq = 0;; ++seq) {
        // With an interval of 0 the whole block is skipped, firstSendNs included, and the previous
        // answer alone sets the pace.
        if (plan.intervalNs > 0) {
            auto due =
                std::chrono::steady_clock::time_point(std::chrono::nanoseconds(static_cast<std::int64_t>(nextNs)));
            if (due > std::chrono::steady_clock::now()) {
                pace.expires_at(due);
                co_await pace.async_wait(use_tuple);
            }
            // Counts on from the planned time, not from now, so a late wake-up does not lower the
            // rate. At an interval of 1 ms, a producer 40 ms behind sends without waiting until it
            // has caught up; one more than 100 ms behind starts a new schedule from now. The
            // double keeps fractions of a nanosecond from being lost at each step.
            nextNs += plan.intervalNs;
            // Fallen far behind (the server is slower than the rate): do not make up with a burst.
            if (nextNs < static_cast<double>(NowNs() - 100'000'000)) nextNs = static_cast<double>(NowNs());
        }
        std::int64_t now = NowNs();
        // Checked after the wait, which may have run past stopNs.
        if (now >= plan.stopNs) co_return;
        if (!connected) {
            connected = co_await Connect(target, socket);
            if (!connected) {
                ++result.failures;
                result.firstFailure = "connect failed";
                co_return;
            }
        }
        // Stamped after connecting, so the time to connect does not count as delivery latency.
        StatusStamp stamp{window.run, plan.id, seq, NowNs()};
        std::string body =
            target.relayBody ? RelayBody(stamp, plan.payloadSize) : DeliveredForm(stamp, plan.payloadSize);
        bool keepAlive = false;
        const std::string request = PostRequest(target, target.publishPath, body);
        const std::int64_t sentNs = NowNs();
        unsigned status = co_await Exchange(socket, buffer, request, keepAlive);
        // Goes by the send time, while windowAccepted below goes by the answer's arrival: a
        // request answered just after the window's end counts here but not there.
        if (window.Contains(sentNs)) result.postTime.Add(NowNs() - sentNs);
        if (status < 200 || status > 299) {
            ++result.failures;
            result.firstFailure = status == 0 ? "request failed" : "status " + std::to_string(status);
            co_return;
        }
        // A failure ends the loop, so the accepted numbers have no holes: after seq 4 the count is
        // 5, standing for 0 to 4. Relaxed order is enough for a lone counter; the other fields are
        // plain, so another thread may read them only once the producer has ended.
        result.accepted.store(seq + 1, std::memory_order_relaxed);
        if (window.Contains(NowNs())) ++result.windowAccepted;
        // The server will close this connection. Connect needs a fresh socket, and bytes left in
        // the buffer belong to the old connection.
        if (!keepAlive) {
            boost::system::error_code ignored;
            socket.close(ignored);
            socket = tcp::socket(executor);
            buffer.clear();
            connected = false;
        }
    }
}

namespace {

asio::awaitable<unsigned> PostOnce(const Target& target, std::string_view path, std::string_view body)
{
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    if (!co_await Connect(target, socket)) co_return 0;
    boost::beast::flat_buffer buffer;
    bool keepAlive = false;
    const std::string request = PostRequest(target, path, body);
    co_return co_await Exchange(socket, buffer, request, keepAlive);
}

} // namespace

// The address is loopback as the server sees it, so the subscriber must listen on the server's own
// host.
asio::awaitable<unsigned> RegisterClassic(const Target& target, std::uint16_t port)
{
    // Arguments as named values: g++ 12 may destroy temporaries inside a co_await expression twice.
    const std::string body = R"({"address":"127.0.0.1","port":)" + std::to_string(port) + "}";
    co_return co_await PostOnce(target, "/subscribe", body);
}

// Run 0 makes OrderCheck::Received count this status as stale in any run with another number, so
// it does not touch that run's figures.
asio::awaitable<unsigned> PublishPrimer(const Target& target, std::size_t payloadSize)
{
    StatusStamp stamp{0, 0, 0, NowNs()};
    const std::string body = target.relayBody ? RelayBody(stamp, payloadSize) : DeliveredForm(stamp, payloadSize);
    co_return co_await PostOnce(target, target.publishPath, body);
}

} // namespace loadgen
