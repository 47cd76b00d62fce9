#include "platform/http/client.hpp"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

bool IsRedirect(unsigned status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the exchange with one URL ended in: an answer's status and Location, or the cause of failure.
struct Hop {
    unsigned status = 0;
    std::string location;
    std::string failure; // empty when an answer arrived
};

std::string Cause(const boost::system::error_code& ec, std::string_view step)
{
    if (ec == beast::error::timeout) return "time limit exceeded";
    return fmt::format("{}: {}", step, ec.message());
}

asio::awaitable<Hop> Exchange(asio::any_io_executor executor, const boost::urls::url& url, bhttp::verb method,
                              std::string_view contentType, std::string_view body, const std::string& userAgent,
                              Clock::time_point deadline)
{
    Hop hop;
    if (url.scheme() != "http") {
        hop.failure = fmt::format("unsupported protocol scheme \"{}\"", std::string_view(url.scheme()));
        co_return hop;
    }
    std::string host = url.host_type() == boost::urls::host_type::ipv6 ? std::string(url.encoded_host_address())
                                                                        : std::string(url.host());
    std::string port = url.has_port() ? std::string(url.port()) : "80";

    // Addresses need no lookup; names do, and a lookup cannot be cut short by the stream's timer, so it
    // races a timer of its own.
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code notAnAddress;
    auto address = asio::ip::make_address(host, notAnAddress);
    unsigned long portNumber = std::strtoul(port.c_str(), nullptr, 10);
    if (portNumber == 0 || portNumber > 65535) {
        hop.failure = fmt::format("invalid port \"{}\"", port);
        co_return hop;
    }
    if (!notAnAddress) {
        endpoints.emplace_back(address, static_cast<unsigned short>(portNumber));
    } else {
        tcp::resolver resolver(executor);
        asio::steady_timer limit(executor, deadline);
        auto [order, resolveError, results, timerError] =
            co_await asio::experimental::make_parallel_group(resolver.async_resolve(host, port, asio::deferred),
                                                             limit.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 1) {
            hop.failure = "time limit exceeded";
            co_return hop;
        }
        if (resolveError) {
            hop.failure = fmt::format("lookup {}: {}", host, resolveError.message());
            co_return hop;
        }
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }

    beast::tcp_stream stream(executor);
    stream.expires_at(deadline);
    auto [connectError, connected] = co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (connectError) {
        hop.failure = Cause(connectError, "connect");
        co_return hop;
    }
    stream.socket().set_option(tcp::no_delay(true));

    bhttp::request<bhttp::span_body<const char>> request(method, url.encoded_target().empty()
                                                                     ? std::string_view("/")
                                                                     : std::string_view(url.encoded_target()),
                                                         11);
    request.set(bhttp::field::host, std::string_view(url.encoded_host_and_port()));
    request.set(bhttp::field::user_agent, userAgent);
    request.set(bhttp::field::content_type, contentType);
    if (method == bhttp::verb::post) {
        request.body() = {body.data(), body.size()};
        request.content_length(body.size());
    }
    auto [writeError, written] = co_await bhttp::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
    if (writeError) {
        hop.failure = Cause(writeError, "write");
        co_return hop;
    }

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::empty_body> parser;
    auto [readError, read] =
        co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (readError) {
        hop.failure = Cause(readError, "reading the answer");
        co_return hop;
    }
    hop.status = parser.get().result_int();
    hop.location = std::string(parser.get()[bhttp::field::location]);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return hop;
}

} // namespace

Client::Client(const asio::any_io_executor& executor, ClientSettings settings)
    : executor_(executor), settings_(std::move(settings))
{
}

asio::awaitable<Result<unsigned>> Client::Post(boost::urls::url_view url, std::string_view contentType,
                                               std::string_view body) const
{
    const Clock::time_point deadline = Clock::now() + settings_.timeLimit;
    // The stream's operations and its timeout must complete one after the other: each exchange runs as
    // a coroutine on a strand of its own, whose handlers all run there.
    const asio::any_io_executor strand = asio::make_strand(executor_);
    boost::urls::url current(url);
    bhttp::verb method = bhttp::verb::post;
    for (int redirects = 0;; ++redirects) {
        Hop hop = co_await asio::co_spawn(
            strand, Exchange(strand, current, method, contentType, body, settings_.userAgent, deadline),
            asio::use_awaitable);
        auto failure = [&](std::string_view cause) {
            return Error::New(fmt::format("{} \"{}\": {}", bhttp::to_string(method), std::string_view(current.buffer()),
                                          cause));
        };
        if (!hop.failure.empty()) co_return failure(hop.failure);
        if (!IsRedirect(hop.status) || hop.location.empty()) co_return hop.status;
        if (redirects == settings_.maxRedirects) {
            co_return failure(fmt::format("stopped after {} redirects", settings_.maxRedirects));
        }
        auto reference = boost::urls::parse_uri_reference(hop.location);
        if (!reference) co_return failure(fmt::format("bad Location \"{}\"", hop.location));
        boost::urls::url next;
        if (auto resolved = boost::urls::resolve(current, *reference, next); !resolved) {
            co_return failure(fmt::format("bad Location \"{}\"", hop.location));
        }
        if (hop.status == 301 || hop.status == 302 || hop.status == 303) method = bhttp::verb::get;
        current = std::move(next);
    }
}

} // namespace platform::http
