/*
 * Takes pushed statuses over HTTP on a loopback port, answers each complete request with an empty
 * 200 and tallies what arrived. Serve spawns one ServeConnection per accepted socket, and that
 * hands each body to Received, which sorts it by stamp into malformed, stale, duplicate or
 * delivered. The per-producer bitmaps filled there are what Missing later holds against the
 * producers' accepted counts. Apart from the delivered counter nothing here is atomic, so the
 * coroutines need one io thread, and Missing belongs after that thread has ended.
 */
#include "classic_receiver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
const std::string okAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
} // namespace

ClassicReceiver::ClassicReceiver(asio::io_context& io, const RunWindow& window, ReceiptStats& stats)
    : acceptor_(io), window_(window), stats_(stats), seen_(window.producers), highest_(window.producers, 0)
{
    boost::system::error_code ec;
    // Port 0 lets the system pick a free one, read back below; if a step fails, port_ stays 0 and
    // Listening() is false.
    tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(local.protocol(), ec);
    if (!ec) acceptor_.bind(local, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) port_ = acceptor_.local_endpoint(ec).port();
    if (ec) port_ = 0;
}

asio::awaitable<void> ClassicReceiver::Serve()
{
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
        // Closing the acceptor in Stop ends the pending accept; other errors are retried.
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
        if (ec) continue;
        asio::co_spawn(acceptor_.get_executor(), ServeConnection(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> ClassicReceiver::ServeConnection(tcp::socket socket)
{
    boost::beast::flat_buffer buffer;
    // Like a keep-alive HTTP server: answer each request, close when the relay does.
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(16 << 20);
        auto [readError, read] = co_await http::async_read(socket, buffer, parser, use_tuple);
        if (readError) co_return;
        Received(parser.get().body(), NowNs());
        auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(okAnswer), use_tuple);
        if (writeError) co_return;
    }
}

void ClassicReceiver::Received(std::string_view body, std::int64_t now)
{
    auto stamp = ReadStamp(body);
    if (!stamp) {
        ++stats_.malformed;
        return;
    }
    if (stamp->run != window_.run || stamp->producer >= seen_.size()) {
        ++stats_.stale;
        return;
    }
    std::vector<bool>& seen = seen_[stamp->producer];
    // At least doubles, so growth stays cheap: size 100 becomes 200 for number 100, but 501 for
    // number 500.
    if (seen.size() <= stamp->seq) seen.resize(std::max<std::size_t>(stamp->seq + 1, seen.size() * 2), false);
    if (seen[stamp->seq]) {
        ++duplicates_;
        return;
    }
    seen[stamp->seq] = true;
    // This thread alone writes the counter, so load and store suffice; it is atomic for readers on
    // other threads.
    stats_.delivered.store(stats_.delivered.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (window_.Contains(now)) ++stats_.windowDeliveries;
    if (window_.Contains(stamp->sentNs)) stats_.latency.Add(now - stamp->sentNs);
    std::uint64_t& highest = highest_[stamp->producer];
    // After number 7 highest is 8: number 5 gives 6 < 8 and counts as overtaken, number 8 gives 9
    // and does not.
    if (stamp->seq + 1 < highest) {
        ++stats_.reordered;
        ++stats_.classicOutOfOrder;
    }
    highest = std::max(highest, stamp->seq + 1);
}

std::uint64_t ClassicReceiver::Missing(const std::vector<std::uint64_t>& accepted) const
{
    std::uint64_t missing = 0;
    for (std::size_t p = 0; p < seen_.size() && p < accepted.size(); ++p) {
        for (std::uint64_t seq = 0; seq < accepted[p]; ++seq) {
            // Numbers past the bitmap's end never arrived either.
            if (seq >= seen_[p].size() || !seen_[p][seq]) ++missing;
        }
    }
    return missing;
}

void ClassicReceiver::Stop()
{
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

} // namespace loadgen
