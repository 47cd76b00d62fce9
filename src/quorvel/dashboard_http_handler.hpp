#pragma once

#include "platform/http/handler.hpp"

namespace quorvel {

// GET /dashboard/: the built-in live dashboard. Served from the relay's own origin, its websocket
// passes the handshake's same-origin rule without a proxy.
class DashboardHttpHandler : public platform::http::HttpHandler {
public:
    boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& writer,
                                           const platform::http::Request& request) override;
};

// GET /dashboard: on to /dashboard/, where the page's relative addresses resolve as they should.
boost::asio::awaitable<void> RedirectToDashboard(platform::http::ResponseWriter& writer,
                                                 const platform::http::Request& request);

} // namespace quorvel
