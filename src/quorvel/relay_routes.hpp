#pragma once

#include <memory>

#include "quorvel/classic_subscriptions.hpp"
#include "quorvel/mivo_status_http_handler.hpp"
#include "quorvel/websocket_subscriptions.hpp"
#include "vx_health/route_group.hpp"

namespace quorvel {

// The relay's routes: status intake, classic and websocket subscription, each with its cross-origin
// preflight, behind the cross-origin middleware.
std::unique_ptr<vx_health::RouteGroup> RelayRouteGroup(MivoStatusHttpHandler& mivoStatusHandler,
                                                       ClassicSubscriptionHandler& classicHandler,
                                                       WebsocketSubscriptionHandler& websocketHandler);

} // namespace quorvel
