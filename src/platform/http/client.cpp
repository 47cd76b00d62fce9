#include "platform/http/client.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <tuple>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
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
#include <boost/optional/optional.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/net/own_address.hpp"
#include "platform/net/socket_count.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace detail {

// A connection waiting in a slot, as a bare descriptor: while idle it belongs to no executor.
struct IdleConnection {
    IdleConnection(int socket, tcp protocol, std::string origin)
        : socket(socket), protocol(protocol), origin(std::move(origin))
    {
    }
    ~IdleConnection()
    {
        if (socket >= 0) ::close(socket);
    }
    IdleConnection(const IdleConnection&) = delete;
    IdleConnection& operator=(const IdleConnection&) = delete;

    int socket; // -1 once taken over
    const tcp protocol;
    const std::string origin; // the URL's host and port it was opened for
    net::SocketTicket ticket; // counts the idle descriptor among the open sockets while it waits
};

struct SlotAccess {
    static std::unique_ptr<IdleConnection> Take(ConnectionSlot& slot)
    {
        std::lock_guard lock(slot.mutex_);
        return std::move(slot.idle_);
    }

    static void Put(ConnectionSlot& slot, std::unique_ptr<IdleConnection> idle)
    {
        std::lock_guard lock(slot.mutex_);
        slot.idle_ = std::move(idle);
    }
};

} // namespace detail

ConnectionSlot::ConnectionSlot() = default;
ConnectionSlot::~ConnectionSlot() = default;

namespace {

// The largest answer body read to keep its connection; a larger one costs less as a new connection.
constexpr std::uint64_t maxDroppedBody = 64 * 1024;
// The most of an answer held while it is parsed: its status line and header fields, one chunk-size line
// with its extensions, its trailer. Beast bounds only the header itself; without this bound a peer that
// never ends a chunk-size line or a trailer makes the buffer grow as fast as it sends.
constexpr std::size_t maxAnswerFraming = 8 * 1024;
// The most of a chunked body read, and dropped as it comes, before the exchange fails: a body without end
// can be told from a long one only by its length.
constexpr std::uint64_t maxChunkedBody = 1024 * 1024;

// A body that is counted and dropped as it arrives, so that reading it holds no memory.
struct DroppedBody {
    struct value_type {
        std::uint64_t size = 0;
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body)
        {
        }
        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& error) { error = {}; }
        template <class Buffers>
        std::size_t put(const Buffers& buffers, boost::system::error_code& error)
        {
            error = {};
            const std::size_t size = asio::buffer_size(buffers);
            body_.size += size;
            return size;
        }
        void finish(boost::system::error_code& error) { error = {}; }

    private:
        value_type& body_;
    };
};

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
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        return fmt::format("{}: header, chunk-size line or trailer over {} bytes", step, maxAnswerFraming);
    }
    if (ec == bhttp::error::body_limit) return fmt::format("{}: chunked body over {} bytes", step, maxChunkedBody);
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

// Connects the stream to host:port, never to this service's own port; the failure's cause, or empty.
asio::awaitable<std::string> Connect(beast::tcp_stream& stream, const std::string& host, const std::string& port,
                                     unsigned short portNumber, const Journey& journey, const net::Endpoints* addresses)
{
    if (Clock::now() >= journey.deadline) co_return "time limit exceeded";
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code notAnAddress;
    auto address = asio::ip::make_address(host, notAnAddress);
    // Addresses need no lookup; names do, on the lookup's threads, bounded by the deadline.
    if (addresses != nullptr && !addresses->empty()) {
        endpoints = *addresses;
    } else if (!notAnAddress) {
        endpoints.emplace_back(address, portNumber);
    } else {
        auto found = co_await journey.names.LookUp(host, port, journey.deadline, journey.slot);
        if (!found) co_return found.error().Text();
        endpoints = std::move(*found);
    }

    const std::optional<unsigned short> refusedPort = journey.settings.refusedLocalPort;
    if (refusedPort) {
        std::erase_if(endpoints, [&](const tcp::endpoint& endpoint) {
            return endpoint.port() == *refusedPort && net::AlwaysThisHost(endpoint.address());
        });
        if (endpoints.empty()) co_return std::string(ownAddress);
    }

    stream.expires_at(journey.deadline);
    auto [connectError, connected] = co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (connectError) co_return Cause(connectError, "connect");
    if (refusedPort) {
        // One of this host's own interfaces: the connection's two ends share the address. The kernel's
        // view of the peer counts, not the address dialled.
        boost::system::error_code localError, remoteError;
        tcp::endpoint local = stream.socket().local_endpoint(localError);
        tcp::endpoint remote = stream.socket().remote_endpoint(remoteError);
        if (localError || remoteError ||
            (remote.port() == *refusedPort && net::Unmapped(local.address()) == net::Unmapped(remote.address()))) {
            stream.close();
            co_return localError || remoteError ? Cause(localError ? localError : remoteError, "connect")
                                                : std::string(ownAddress);
        }
    }
    stream.socket().set_option(tcp::no_delay(true));
    if (journey.settings.peerTimeouts) {
        // Best effort: a connection without them works, it is only found dead later.
        (void)net::WatchPeer(stream.socket().native_handle(), *journey.settings.peerTimeouts);
    }
    co_return std::string();
}

// Whether an idle connection can carry a request: the server has neither closed it nor sent anything
// unasked (such as an answer announcing the close), which a look at its input without waiting tells.
bool StillOpen(int socket)
{
    char byte;
    return ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Moves the slot's idle connection into the stream, if it leads to the origin and is still open.
bool Reuse(ConnectionSlot& slot, std::string_view origin, beast::tcp_stream& stream)
{
    std::unique_ptr<detail::IdleConnection> idle = detail::SlotAccess::Take(slot);
    if (!idle || idle->origin != origin || !StillOpen(idle->socket)) return false;
    boost::system::error_code error;
    stream.socket().assign(idle->protocol, idle->socket, error);
    if (error) return false;
    idle->socket = -1; // the stream's now
    return true;
}

// Leaves the stream's connection idle in the slot. The bare descriptor is kept, so that the next
// request can use it from a strand of its own.
void Keep(ConnectionSlot& slot, std::string origin, beast::tcp_stream& stream)
{
    boost::system::error_code error;
    const tcp protocol = stream.socket().local_endpoint(error).protocol();
    if (error) return;
    const int socket = stream.socket().release(error);
    if (error) return;
    detail::SlotAccess::Put(slot, std::make_unique<detail::IdleConnection>(socket, protocol, std::move(origin)));
}

// What reading the rest of an answer came to.
struct BodyEnd {
    bool keep = false;   // the connection can carry the next request
    std::string failure; // why the answer fails the exchange; empty: it does not
};

// Reads the answer's body and drops it, so that the connection can carry the next request. Not kept
// (and not read) when the server closes it, the body ends only with the connection or is announced too
// large to wait for; not kept either after a chunked body that proved too large. Fails when the answer
// breaks off, is malformed, runs past its bounds or is not over by the deadline.
asio::awaitable<BodyEnd> DropBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                  bhttp::response_parser<bhttp::empty_body>& header)
{
    if (!header.keep_alive() || header.get().result_int() < 200) co_return BodyEnd{};
    std::uint64_t size = 0;
    if (!header.is_done()) {
        if (header.content_length().value_or(0) > maxDroppedBody) co_return BodyEnd{};
        bhttp::response_parser<DroppedBody> parser(std::move(header));
        parser.body_limit(maxChunkedBody);
        auto [error, read] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (error) co_return BodyEnd{false, Cause(error, "reading the answer")};
        size = parser.get().body().size;
    }
    // Anything after the answer belongs to no request of ours.
    co_return BodyEnd{size <= maxDroppedBody && buffer.size() == 0, {}};
}

// The exchange with one URL. With a connection slot, it reuses the slot's idle connection and leaves
// its own there when the server keeps it open.
asio::awaitable<Hop> Exchange(asio::any_io_executor executor, const boost::urls::url& url, bhttp::verb method,
                              const Journey& journey, ConnectionSlot* connectionSlot, const net::Endpoints* addresses)
{
    Hop hop;
    if (url.scheme() != "http") {
        hop.failure = fmt::format("unsupported protocol scheme \"{}\"", std::string_view(url.scheme()));
        co_return hop;
    }
    std::string host = url.host_type() == boost::urls::host_type::ipv6 ? std::string(url.encoded_host_address())
                                                                       : std::string(url.host());
    std::string port = url.has_port() ? std::string(url.port()) : "80";
    unsigned long portNumber = std::strtoul(port.c_str(), nullptr, 10);
    if (portNumber == 0 || portNumber > 65535) {
        hop.failure = fmt::format("invalid port \"{}\"", port);
        co_return hop;
    }
    if (Clock::now() >= journey.deadline) {
        hop.failure = "time limit exceeded";
        co_return hop;
    }

    bhttp::request<bhttp::span_body<const char>> request(
        method, url.encoded_target().empty() ? std::string_view("/") : std::string_view(url.encoded_target()), 11);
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
    if (connectionSlot != nullptr) request.keep_alive(true);

    const std::string origin(url.encoded_host_and_port());
    bool mayReuse = connectionSlot != nullptr;
    for (;;) {
        beast::tcp_stream stream(executor);
        const bool reused = mayReuse && Reuse(*connectionSlot, origin, stream);
        mayReuse = false;
        if (!reused) {
            hop.failure =
                co_await Connect(stream, host, port, static_cast<unsigned short>(portNumber), journey, addresses);
            if (!hop.failure.empty()) co_return hop;
        }
        stream.expires_at(journey.deadline);
        auto [writeError, written] = co_await bhttp::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
        beast::flat_buffer buffer(maxAnswerFraming);
        bhttp::response_parser<bhttp::empty_body> parser;
        parser.header_limit(maxAnswerFraming);
        boost::system::error_code readError;
        if (!writeError) {
            std::tie(readError, std::ignore) =
                co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        }
        if (writeError || readError) {
            // A kept connection that fails before any of its answer came was closed by the server while
            // idle (or as the request came, unread); a fresh connection carries the request, once.
            const bool answerBegun = parser.got_some() || buffer.size() > 0;
            if (reused && !answerBegun && (writeError ? writeError : readError) != beast::error::timeout) continue;
            hop.failure = writeError ? Cause(writeError, "write") : Cause(readError, "reading the answer");
            co_return hop;
        }
        hop.status = parser.get().result_int();
        hop.location = std::string(parser.get()[bhttp::field::location]);
        BodyEnd end;
        if (connectionSlot != nullptr) end = co_await DropBody(stream, buffer, parser);
        if (end.keep) {
            Keep(*connectionSlot, origin, stream);
        } else {
            beast::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        }
        hop.failure = std::move(end.failure);
        co_return hop;
    }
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
    const Journey journey{
        settings_,   names_, options.lookupSlot != nullptr ? *options.lookupSlot : ownSlot, options.headers,
        contentType, body,   options.deadline.value_or(Clock::now() + settings_.timeLimit)};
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
        ConnectionSlot* connectionSlot = redirects == 0 ? options.connectionSlot : nullptr;
        const net::Endpoints* addresses = redirects == 0 ? options.addresses : nullptr;
        Hop hop = co_await asio::co_spawn(strand, Exchange(strand, current, method, journey, connectionSlot, addresses),
                                          asio::use_awaitable);
        auto failure = [&](std::string_view cause) {
            return Error::New(
                fmt::format("{} \"{}\": {}", bhttp::to_string(method), std::string_view(current.buffer()), cause));
        };
        if (!hop.failure.empty()) co_return failure(hop.failure);
        // Each step is bounded by the deadline, but a step that completed while the strand was busy
        // elsewhere may be run after it: an exchange that ends after its deadline has not kept it.
        if (Clock::now() > journey.deadline) co_return failure("time limit exceeded");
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
