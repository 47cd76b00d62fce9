#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view.hpp>

#include "platform/error.hpp"

namespace platform::http {

struct ClientSettings {
    // The whole exchange, from resolving and connecting through every redirect to the arrival of the
    // final answer's status and headers.
    std::chrono::steady_clock::duration timeLimit = std::chrono::seconds(1);
    int maxRedirects = 10;
    std::string userAgent = "quorvel";
};

// An HTTP/1.1 client for one exchange at a time per call; any number of calls may run at once. Each
// exchange uses a connection of its own, closed when the answer's headers have arrived (the answer's
// body is not read).
class Client {
public:
    Client(const boost::asio::any_io_executor& executor, ClientSettings settings);

    // POSTs the body to the URL and follows redirects: after 301, 302 or 303 the next request is a GET
    // without a body, after 307 or 308 the same POST again. The result is the final answer's status.
    // Errors name the method, the URL in double quotes and the cause.
    boost::asio::awaitable<Result<unsigned>> Post(boost::urls::url_view url, std::string_view contentType,
                                                  std::string_view body) const;

private:
    boost::asio::any_io_executor executor_;
    ClientSettings settings_;
};

} // namespace platform::http
