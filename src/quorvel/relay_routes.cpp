#include "quorvel/relay_routes.hpp"

#include <algorithm>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/cors/cors.hpp"
#include "platform/mux/routing_path.hpp"
#include "quorvel/allowed_networks.hpp"
#include "quorvel/auth/token_middleware.hpp"

namespace quorvel {

namespace {

// Answers the OPTIONS requests that the cross-origin middleware passes on: 200 with an empty body.
boost::asio::awaitable<void> optionsRequest(platform::http::ResponseWriter&, const platform::http::Request&)
{
    // Nothing is written to the response, but the statement is needed: it makes this function a
    // coroutine.
    co_return;
}

// The cross-origin middleware allows the Authorization header in preflights while either kind of token
// is asked for: the choice is made at each request, as a reload may set or unset the tokens files.
platform::http::Middleware CrossOrigin(const RouteAccess& access)
{
    platform::cors::Options plain;
    plain.AllowedMethods = {"GET", "POST", "PUT", "OPTIONS"};
    // An event stream that resumes says which event it saw last.
    plain.AllowedHeaders = {"Origin", "Accept", "Content-Type", "Last-Event-ID"};
    platform::cors::Options withTokens = plain;
    withTokens.AllowedHeaders.push_back("Authorization");
    auto plainMiddleware = platform::cors::NewMiddleware(plain);
    auto tokensMiddleware = platform::cors::NewMiddleware(withTokens);
    return [&access, plainMiddleware, tokensMiddleware](platform::http::HandlerFunc next) {
        return [&access, withoutTokens = plainMiddleware(next),
                withTokens =
                    tokensMiddleware(next)](platform::http::ResponseWriter& writer,
                                            const platform::http::Request& request) -> boost::asio::awaitable<void> {
            if (access.producerTokens.Get() || access.subscriberTokens.Get()) co_await withTokens(writer, request);
            else co_await withoutTokens(writer, request);
        };
    };
}

} // namespace

std::unique_ptr<vx_health::RouteGroup> RelayRouteGroup(MivoStatusHttpHandler& mivoStatusHandler,
                                                       ClassicSubscriptionHandler& classicHandler,
                                                       StreamSubscriptionHandler& websocketHandler,
                                                       StreamSubscriptionHandler& sseHandler,
                                                       MetricsHttpHandler& metricsHandler,
                                                       const DashboardHandlers& dashboard, const RouteAccess& access)
{
    // After the network check: a source outside the allowed networks hears 403 whatever it presents.
    const std::vector<platform::http::Middleware> senders{
        AllowedNetworksMiddleware(access.allowedNetworks),
        auth::TokenMiddleware({&access.producerTokens, false}),
    };
    const std::vector<platform::http::Middleware> subscribers{auth::TokenMiddleware({&access.subscriberTokens, true})};

    auto routeGroup = vx_health::NewRouteGroup();
    routeGroup->WithMiddleware({CrossOrigin(access)});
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
    // Registered whether or not the dashboard is on (the route table is built once); while it is off,
    // HiddenWithDashboardOff keeps requests from reaching them.
    routeGroup->WithHandler("/dashboard/", "GET", "dashboard", &dashboard.page);
    routeGroup->WithHandlerFunc("/dashboard", "GET", "dashboard", RedirectToDashboard);
    routeGroup->WithHandler("/subscribers", "GET", "subscribers", &dashboard.subscribers, subscribers);
    return routeGroup;
}

bool HiddenWithDashboardOff(const RouteAccess& access, const platform::http::Request& request)
{
    if (access.dashboard.load(std::memory_order_relaxed)) return false;
    // The path as the router sees it: a canonical one as it stands (a short copy), any other decoded.
    const std::string path = platform::mux::RoutingPath(request.EncodedPath());
    return std::find(dashboardPaths.begin(), dashboardPaths.end(), path) != dashboardPaths.end();
}

} // namespace quorvel
