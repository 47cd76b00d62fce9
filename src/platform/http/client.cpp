#include "platform/http/client.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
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

#include "platform/net/own_address.hpp"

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

// What every hop of one Post shares.
struct Journey {
    const ClientSettings& settings;
    const net::NameLookup& names;
    net::LookupSlot& slot;
    const std::vector<std::pair<std::string, std::string>>& headers;
    std::string_view contentType;
    std::string_view body;
    Clock::time_point deadline;
};

constexpr std::string_view ownAddress = "refused: this service's own address";

bool IsFieldName(std::string_view name)
{
    static constexpr std::string_view symbols = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || symbols.find(c) != std::string_view::npos;
    });
}

bool IsFieldValue(std::string_view value)
{
    return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

asio::awaitable<Hop> Exchange(asio::any_io_executor executor, const boost::urls::url& url, bhttp::verb method,
                              const Journey& journey)
{
    Hop hop;
    if (url.scheme() != "http") {
        hop.failure = fmt::format("unsupported protocol scheme \"{}\"", std::string_view(url.scheme()));
        co_return hop;
    }
    std::string host = url.host_type() == boost::urls::host_type::ipv6 ? std::string(url.encoded_host_address())
                                                                        : std::string(url.host());
    std::string port = url.has_port() ? std::string(url.port()) : "80";

    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code notAnAddress;
    auto address = asio::ip::make_address(host, notAnAddress);
    unsigned long portNumber = std::strtoul(port.c_str(), nullptr, 10);
    if (portNumber == 0 || portNumber > 65535) {
        hop.failure = fmt::format("invalid port \"{}\"", port);
        co_return hop;
    }
    if (Clock::now() >= journey.deadline) {
        hop.failure = "time limit exceeded";
        co_return hop;
    }
    // Addresses need no lookup; names do, on the lookup's threads, bounded by the deadline.
    if (!notAnAddress) {
        endpoints.emplace_back(address, static_cast<unsigned short>(portNumber));
    } else {
        auto found = co_await journey.names.LookUp(host, port, journey.deadline, journey.slot);
        if (!found) {
            hop.failure = found.error().Text();
            co_return hop;
        }
        endpoints = std::move(*found);
    }

    const std::optional<unsigned short> refusedPort = journey.settings.refusedLocalPort;
    if (refusedPort) {
        std::erase_if(endpoints, [&](const tcp::endpoint& endpoint) {
            return endpoint.port() == *refusedPort && net::AlwaysThisHost(endpoint.address());
        });
        if (endpoints.empty()) {
            hop.failure = ownAddress;
            co_return hop;
        }
    }

    beast::tcp_stream stream(executor);
    stream.expires_at(journey.deadline);
    auto [connectError, connected] = co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (connectError) {
        hop.failure = Cause(connectError, "connect");
        co_return hop;
    }
    if (refusedPort) {
        // One of this host's own interfaces: the connection's two ends share the address. The kernel's
        // view of the peer counts, not the address dialled.
        boost::system::error_code localError, remoteError;
        tcp::endpoint local = stream.socket().local_endpoint(localError);
        tcp::endpoint remote = stream.socket().remote_endpoint(remoteError);
        if (localError || remoteError ||
            (remote.port() == *refusedPort && net::Unmapped(local.address()) == net::Unmapped(remote.address()))) {
            stream.close();
            hop.failure = localError || remoteError ? Cause(localError ? localError : remoteError, "connect")
                                                    : std::string(ownAddress);
            co_return hop;
        }
    }
    stream.socket().set_option(tcp::no_delay(true));

    bhttp::request<bhttp::span_body<const char>> request(method, url.encoded_target().empty()
                                                                     ? std::string_view("/")
                                                                     : std::string_view(url.encoded_target()),
                                                         11);
    for (const auto& [name, value] : journey.headers) request.insert(name, value);
    request.erase(bhttp::field::content_length);
    request.erase(bhttp::field::transfer_encoding);
    request.set(bhttp::field::host, std::string_view(url.encoded_host_and_port()));
    request.set(bhttp::field::user_agent, journey.settings.userAgent);
    request.set(bhttp::field::content_type, journey.contentType);
    if (method == bhttp::verb::post) {
        request.body() = {journey.body.data(), journey.body.size()};
        request.content_length(journey.body.size());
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
    : executor_(executor), settings_(std::move(settings)),
      names_(settings_.lookupForTest ? settings_.lookupForTest : net::LookupFunction(net::SystemLookup),
             settings_.lookupThreads)
{
}

asio::awaitable<Result<unsigned>> Client::Post(boost::urls::url_view url, std::string_view contentType,
                                               std::string_view body, PostOptions options) const
{
    net::LookupSlot ownSlot;
    const Journey journey{settings_, names_, options.lookupSlot != nullptr ? *options.lookupSlot : ownSlot,
                          options.headers, contentType, body,
                          options.deadline.value_or(Clock::now() + settings_.timeLimit)};
    for (const auto& [name, value] : options.headers) {
        if (IsFieldName(name) && IsFieldValue(value)) continue;
        std::string field = IsFieldName(name) ? fmt::format(" \"{}\"", name) : std::string();
        co_return Error::New(fmt::format("POST \"{}\": invalid header field{}", std::string_view(url.buffer()), field));
    }
    // The stream's operations and its timeout must complete one after the other: each exchange runs as
    // a coroutine on a strand of its own, whose handlers all run there.
    const asio::any_io_executor strand = asio::make_strand(executor_);
    boost::urls::url current(url);
    bhttp::verb method = bhttp::verb::post;
    for (int redirects = 0;; ++redirects) {
        Hop hop = co_await asio::co_spawn(strand, Exchange(strand, current, method, journey), asio::use_awaitable);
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
