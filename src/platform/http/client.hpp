#pragma once

#include <chrono>
#include <cstddef>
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

namespace platform::http {

struct ClientSettings {
    // The whole exchange, from resolving and connecting through every redirect to the arrival of the
    // final answer's status and headers, unless the caller gives a deadline.
    std::chrono::steady_clock::duration timeLimit = std::chrono::seconds(1);
    int maxRedirects = 10;
    std::string userAgent = "quorvel";
    // A port of this host that no request may reach (this service's own), so that a destination or a
    // redirect pointing back at the service cannot make it send to itself. Unset: any port.
    std::optional<unsigned short> refusedLocalPort = std::nullopt;
    // Name lookups running at once; more wait for one of them to end.
    std::size_t lookupThreads = 8;
    // Replaces the system's name lookup, for tests of slow or hanging name servers.
    net::LookupFunction lookupForTest = nullptr;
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
};

// An HTTP/1.1 client for one exchange at a time per call; any number of calls may run at once. Each
// exchange uses a connection of its own, closed when the answer's headers have arrived (the answer's
// body is not read).
class Client {
public:
    Client(const boost::asio::any_io_executor& executor, ClientSettings settings);

    // POSTs the body to the URL and follows redirects: after 301, 302 or 303 the next request is a GET
    // without a body, after 307 or 308 the same POST again. The result is the final answer's status.
    // Errors name the method, the URL in double quotes and the cause. The body, the options' slot and
    // the client must outlive the call.
    boost::asio::awaitable<Result<unsigned>> Post(boost::urls::url_view url, std::string_view contentType,
                                                  std::string_view body, PostOptions options = {}) const;

private:
    boost::asio::any_io_executor executor_;
    ClientSettings settings_;
    net::NameLookup names_;
};

} // namespace platform::http
