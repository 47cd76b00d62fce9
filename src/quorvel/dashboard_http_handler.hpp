#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/handler.hpp"

namespace quorvel {

// The page's element that names the unit, as the page source holds it; the relay fills it in.
inline constexpr std::string_view dashboardUnitPlaceholder =
    R"(<meta name="quorvel-unit" data-number="" data-type="" data-subtype="">)";

// GET /dashboard/: the built-in live dashboard. Served from the relay's own origin, its websocket
// passes the handshake's same-origin rule without a proxy.
class DashboardHttpHandler : public platform::http::HttpHandler {
public:
    DashboardHttpHandler();

    // The unit the page names from now on (until then: none). Call from any thread.
    void SetUnit(std::string_view number, std::string_view type, std::string_view subtype);

    boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& writer,
                                           const platform::http::Request& request) override;

private:
    std::shared_ptr<const std::string> page() const;

    struct Unit {
        std::string number, type, subtype;
    };
    mutable std::mutex mutex_;
    std::optional<Unit> unit_;
    mutable std::shared_ptr<const std::string> page_; // the page as served; made when first asked for
};

// The page with the unit's element filled in (attribute values escaped).
std::string DashboardPageFor(std::string_view page, std::string_view number, std::string_view type,
                             std::string_view subtype);

// GET /dashboard: on to /dashboard/, where the page's relative addresses resolve as they should.
boost::asio::awaitable<void> RedirectToDashboard(platform::http::ResponseWriter& writer,
                                                 const platform::http::Request& request);

} // namespace quorvel
