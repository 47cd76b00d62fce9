#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "platform/http/request.hpp"
#include "quorvel/classic_subscriptions.hpp"
#include "quorvel/dashboard_http_handler.hpp"
#include "quorvel/metrics/metrics_http_handler.hpp"
#include "quorvel/mivo_status_http_handler.hpp"
#include "quorvel/route_access.hpp"
#include "quorvel/stream_subscriptions.hpp"
#include "quorvel/subscribers_http_handler.hpp"
#include "vx_health/route_group.hpp"

namespace quorvel {

// What the dashboard adds to the routes: the page and the list of subscribers.
struct DashboardHandlers {
    DashboardHttpHandler& page;
    SubscribersHttpHandler& subscribers;
};

// The relay's routes: status intake, classic, websocket and event stream subscription, each with its
// cross-origin preflight, behind the cross-origin middleware; metrics; the dashboard. Each request is
// judged by the access in place when it arrives: with allowed networks, only those may post statuses and
// register classic subscribers; health, websocket and event stream subscriptions stay open to all. With
// tokens, producers (after the network check) and subscribers must present one of theirs, and
// preflights allow the Authorization header; health, metrics and the dashboard page stay open, and the
// list of subscribers (which names their peers) asks for a subscriber's token. The handlers and the
// access must outlive the group.
std::unique_ptr<vx_health::RouteGroup> RelayRouteGroup(MivoStatusHttpHandler& mivoStatusHandler,
                                                       ClassicSubscriptionHandler& classicHandler,
                                                       StreamSubscriptionHandler& websocketHandler,
                                                       StreamSubscriptionHandler& sseHandler,
                                                       MetricsHttpHandler& metricsHandler,
                                                       const DashboardHandlers& dashboard, const RouteAccess& access);

// The paths that exist only with the dashboard on; a route that serves the dashboard goes here.
inline constexpr std::array<std::string_view, 3> dashboardPaths{"/dashboard/", "/dashboard", "/subscribers"};

// Whether the request is for a dashboard path while the dashboard is off: it is then answered as if the
// path had never been registered (404 for every method). The one place the dashboard switch is read.
bool HiddenWithDashboardOff(const RouteAccess& access, const platform::http::Request& request);

} // namespace quorvel
