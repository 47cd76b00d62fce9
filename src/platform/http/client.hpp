#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view.hpp>

#include "platform/error.hpp"
#include "platform/net/name_lookup.hpp"
#include "platform/net/peer_timeouts.hpp"

namespace platform::http {

struct ClientSettings {
    // The whole exchange, from resolving and connecting through every redirect to the arrival of the
    // final answer's status and headers (and, through a connection slot, of the whole first answer,
    // body and trailer included), unless the caller gives a deadline. An exchange not over by then fails.
    std::chrono::steady_clock::duration timeLimit = std::chrono::seconds(1);
    int maxRedirects = 10;
    std::string userAgent = "quorvel";
    // A port of this host that no request may reach (this service's own), so that a destination or a
    // redirect pointing back at the service cannot make it send to itself. Unset: any port.
    std::optional<unsigned short> refusedLocalPort = std::nullopt;
    // The kernel's keep-alive and user timeouts for each connection made, so that an idle one kept for
    // the next request whose peer has vanished is found; none: the system's.
    std::optional<net::PeerTimeouts> peerTimeouts = std::nullopt;
    // Name lookups running at once; more wait for one of them to end.
    std::size_t lookupThreads = 8;
    // Replaces the system's name lookup, for tests of slow or hanging name servers.
    net::LookupFunction lookupForTest = nullptr;
};

namespace detail {
struct IdleConnection;
struct SlotAccess;
} // namespace detail

// Where a caller keeps one idle connection to its destination (one slot per destination, e.g. per
// subscriber), so that requests one after another share a connection rather than each paying for a
// connect and a close. Requests through one slot must not overlap; they may run on different threads
// in turn. The idle connection is closed when the slot goes.
class ConnectionSlot {
public:
    ConnectionSlot();
    ~ConnectionSlot();
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

private:
    friend struct detail::SlotAccess;
    std::mutex mutex_;
    std::unique_ptr<detail::IdleConnection> idle_;
};

struct PostOptions {
    // Where the whole exchange must end; unset: the settings' time limit from the call on. A caller that
    // waited before calling sets it so that its wait counts too.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Header fields sent with every request, redirected ones too. The client's own fields (Host,
    // User-Agent, Content-Type) replace any of the same name, and the framing (Content-Length,
    // Transfer-Encoding) is the client's alone.
    std::vector<std::pair<std::string, std::string>> headers;
    // Where the destination keeps its outstanding name lookup; null: one of this call's own.
    net::LookupSlot* lookupSlot = nullptr;
    // Where the destination keeps its idle connection; null: a connection of this call's own, closed
    // once the answer's headers have arrived. Only the request to the URL given uses it, not the
    // redirected ones.
    ConnectionSlot* connectionSlot = nullptr;
    // The addresses of the URL's host, looked up already by the caller; null or empty: the client looks
    // them up. Only the request to the URL given uses them, not the redirected ones.
    const net::Endpoints* addresses = nullptr;
};

// An HTTP/1.1 client for one exchange at a time per call; any number of calls may run at once. An
// exchange uses a connection of its own, closed when the answer's headers have arrived (the answer's
// body is not read), unless it goes through a connection slot: then the answer's body is read and
// dropped, and the connection waits in the slot for the next request, if the server keeps it open.
// What is read of an answer is bounded: its header (status line and fields), each chunk-size line
// with its extensions, and its trailer at most 8 KiB each, a chunked body at most 1 MiB (dropped as it
// comes; a body announced longer than 64 KiB is not read, its connection is closed). An answer past a
// bound, cut short or malformed fails the exchange.
class Client {
public:
    Client(const boost::asio::any_io_executor& executor, ClientSettings settings);

    // POSTs the body to the URL and follows redirects: after 301, 302 or 303 the next request is a GET
    // without a body, after 307 or 308 the same POST again. The result is the final answer's status.
    // A request on a kept connection that fails before any of its answer arrived (the server closed the
    // connection while it was idle, so it never saw the request) goes again on a fresh connection,
    // once. Errors name the method, the URL in double quotes and the cause. The body, the options'
    // slots and the client must outlive the call.
    boost::asio::awaitable<Result<unsigned>> Post(boost::urls::url_view url, std::string_view contentType,
                                                  std::string_view body, PostOptions options = {}) const;

private:
    boost::asio::any_io_executor executor_;
    ClientSettings settings_;
    net::NameLookup names_;
};

} // namespace platform::http
