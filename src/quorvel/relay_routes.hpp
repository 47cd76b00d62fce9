#pragma once

#include <memory>

#include "platform/net/network_list.hpp"
#include "quorvel/auth/relay_tokens.hpp"
#include "quorvel/classic_subscriptions.hpp"
#include "quorvel/dashboard_http_handler.hpp"
#include "quorvel/metrics/metrics_http_handler.hpp"
#include "quorvel/mivo_status_http_handler.hpp"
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
// cross-origin preflight, behind the cross-origin middleware. With allowed networks, only those may post
// statuses and register classic subscribers; health, websocket and event stream subscriptions stay open
// to all. With tokens, producers (after the network check) and subscribers must present one of theirs,
// and preflights allow the Authorization header; health, metrics and the dashboard page stay open, and
// the list of subscribers (which names their peers) asks for a subscriber's token.
std::unique_ptr<vx_health::RouteGroup> RelayRouteGroup(
    MivoStatusHttpHandler& mivoStatusHandler, ClassicSubscriptionHandler& classicHandler,
    StreamSubscriptionHandler& websocketHandler, StreamSubscriptionHandler& sseHandler,
    MetricsHttpHandler& metricsHandler, std::shared_ptr<const platform::net::NetworkList> allowedNetworks = nullptr,
    const DashboardHandlers* dashboard = nullptr, const auth::RelayTokens& tokens = {});

} // namespace quorvel
