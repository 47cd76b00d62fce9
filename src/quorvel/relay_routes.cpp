#include "quorvel/relay_routes.hpp"

#include <boost/asio/awaitable.hpp>

#include "platform/cors/cors.hpp"
#include "quorvel/allowed_networks.hpp"
#include "quorvel/auth/token_middleware.hpp"

namespace quorvel {

namespace {

// Answers the OPTIONS requests that the cross-origin middleware passes on: 200 with an empty body.
boost::asio::awaitable<void> optionsRequest(platform::http::ResponseWriter&, const platform::http::Request&)
{
    co_return;
}

} // namespace

std::unique_ptr<vx_health::RouteGroup> RelayRouteGroup(
    MivoStatusHttpHandler& mivoStatusHandler, ClassicSubscriptionHandler& classicHandler,
    StreamSubscriptionHandler& websocketHandler, StreamSubscriptionHandler& sseHandler,
    MetricsHttpHandler& metricsHandler, std::shared_ptr<const platform::net::NetworkList> allowedNetworks,
    const DashboardHandlers* dashboard, const auth::RelayTokens& tokens)
{
    std::vector<platform::http::Middleware> senders;
    if (allowedNetworks && !allowedNetworks->Empty()) senders.push_back(AllowedNetworksMiddleware(allowedNetworks));
    // After the network check: a source outside the allowed networks hears 403 whatever it presents.
    if (tokens.producers) senders.push_back(auth::TokenMiddleware({tokens.producers, false}));
    std::vector<platform::http::Middleware> subscribers;
    if (tokens.subscribers) subscribers.push_back(auth::TokenMiddleware({tokens.subscribers, true}));

    platform::cors::Options crossOrigin;
    crossOrigin.AllowedMethods = {"GET", "POST", "PUT", "OPTIONS"};
    // An event stream that resumes says which event it saw last.
    crossOrigin.AllowedHeaders = {"Origin", "Accept", "Content-Type", "Last-Event-ID"};
    if (tokens.producers || tokens.subscribers) crossOrigin.AllowedHeaders.push_back("Authorization");

    auto routeGroup = vx_health::NewRouteGroup();
    routeGroup->WithMiddleware({platform::cors::NewMiddleware(crossOrigin)});
    routeGroup->WithHandler("/", "POST", "mivo_status", &mivoStatusHandler, senders);
    routeGroup->WithHandler("/", "PUT", "mivo_status", &mivoStatusHandler, senders);
    routeGroup->WithHandlerFunc("/", "OPTIONS", "mivo_status", optionsRequest);
    routeGroup->WithHandler("/subscribe", "POST", "classic_subscription", &classicHandler, senders);
    routeGroup->WithHandler("/subscribe", "PUT", "classic_subscription", &classicHandler, senders);
    routeGroup->WithHandlerFunc("/subscribe", "OPTIONS", "classic_subscription", optionsRequest);
    routeGroup->WithHandler("/subscribe_ws", "GET", "websocket_subscription", &websocketHandler, subscribers);
    routeGroup->WithHandlerFunc("/subscribe_ws", "OPTIONS", "websocket_subscription", optionsRequest);
    routeGroup->WithHandler("/subscribe_sse", "GET", "sse_subscription", &sseHandler, subscribers);
    routeGroup->WithHandlerFunc("/subscribe_sse", "OPTIONS", "sse_subscription", optionsRequest);
    routeGroup->WithHandler("/metrics", "GET", "metrics", &metricsHandler);
    if (dashboard != nullptr) {
        routeGroup->WithHandler("/dashboard/", "GET", "dashboard", &dashboard->page);
        routeGroup->WithHandlerFunc("/dashboard", "GET", "dashboard", RedirectToDashboard);
        routeGroup->WithHandler("/subscribers", "GET", "subscribers", &dashboard->subscribers, subscribers);
    }
    return routeGroup;
}

} // namespace quorvel
