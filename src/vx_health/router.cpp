/*
 * Registers route groups with the mux and passes data to handlers through the request's context.
 * RegisterGroup validates a group, mounts its routes and fills the name table. At request time
 * nameMiddleware looks the route up in that table and ReadinessMiddleware adds the condition
 * table; the two FromCtx functions read these values back. The mounted middleware holds the
 * router's address, so the router must outlive its requests. The name table has no lock, so groups
 * must be registered before serving starts.
 */
#include "vx_health/router.hpp"

#include "platform/mux/routing_path.hpp"
#include "vx_health/context_keys.hpp"

namespace vx_health {

const contextKey<std::string> routeNameKey{"routeName"};
const contextKey<const ReadinessConditions*> readinessConditionsKey{"readinessConditions"};

// RegisterGroup and nameMiddleware both build their keys here, so a lookup matches what was
// stored: "/infoz" and "GET" give "/infoz-GET".
std::string getNameKey(std::string_view pattern, std::string_view method)
{
    std::string key(pattern);
    key += '-';
    key += method;
    return key;
}

// "infoz" becomes "/infoz", "/infoz" stays as it is, and an empty path becomes "/".
std::string preparePath(const std::string& path)
{
    if (!path.empty() && path.front() == '/') return path;
    return "/" + path;
}

platform::Error Router::RegisterGroup(const RouteGroup* group)
{
    if (platform::Error error = Validate(group)) return error;

    mux_.Group([&](platform::mux::Mux::GroupRouter& groupRouter) {
        groupRouter.Use([this](HandlerFunc next) { return nameMiddleware(std::move(next)); });
        for (const auto& middleware : group->GroupMiddleware()) groupRouter.Use(middleware);
        for (const auto& [pattern, byMethod] : group->Routes()) {
            for (const auto& [method, route] : byMethod) {
                // A copy for each route, so that the route's own middleware is not passed on to
                // the next route.
                platform::mux::Mux::GroupRouter routeRouter = groupRouter;
                for (const auto& middleware : route.middleware) routeRouter = routeRouter.With(middleware);
                if (route.handler != nullptr) {
                    routeRouter.Method(method, pattern, route.handler);
                } else {
                    routeRouter.MethodFunc(method, pattern, route.handlerFunc);
                }
                std::string key = getNameKey(pattern, method);
                routeNames_[key] = route.name.empty() ? key : route.name;
            }
        }
    });
    return {};
}

HandlerFunc Router::nameMiddleware(HandlerFunc next) const
{
    return
        [this, next = std::move(next)](ResponseWriter& writer, const Request& request) -> boost::asio::awaitable<void> {
            const platform::mux::RouteContext* route = platform::mux::GetRouteContext(request);
            // Without a matched route there is no pattern to build a key from, so the request goes
            // on unchanged.
            if (route == nullptr) {
                co_await next(writer, request);
                co_return;
            }
            std::string key = getNameKey(route->pattern, request.Method());
            auto found = routeNames_.find(key);
            std::string name = found != routeNames_.end() ? found->second : std::move(key);
            // The new request is a temporary that lives until the co_await is finished, so next
            // may use it by reference throughout.
            co_await next(writer, request.WithContext(request.Ctx().WithValue(routeNameKey, std::move(name))));
        };
}

HandlerFunc Router::ReadinessMiddleware(HandlerFunc next) const
{
    return
        [this, next = std::move(next)](ResponseWriter& writer, const Request& request) -> boost::asio::awaitable<void> {
            // The context gets the table's address, not a copy, so a handler sees the condition
            // states as they are when it reads them.
            co_await next(writer, request.WithContext(request.Ctx().WithValue(readinessConditionsKey,
                                                                              static_cast<const ReadinessConditions*>(
                                                                                  &readinessConditions_))));
        };
}

std::string GetRouteNameFromCtx(const Request& request)
{
    if (const std::string* name = request.Ctx().Value(routeNameKey)) return *name;
    return platform::mux::DecodePath(request.EncodedPath());
}

const ReadinessConditions& GetReadinessConditionsFromCtx(const Request& request)
{
    // Static, so that the returned reference stays valid after the call.
    static const ReadinessConditions empty;
    if (const auto* table = request.Ctx().Value(readinessConditionsKey)) return **table;
    return empty;
}

NewRouterResult NewRouter(const std::string& serviceName)
{
    return NewRouterWithConfig(serviceName, HealthEndpointsConfig{"infoz", "livez", "readyz"});
}

NewRouterResult NewRouterWithConfig(const std::string& serviceName, const HealthEndpointsConfig& config)
{
    NewRouterResult result{std::make_unique<Router>(), {}};
    // The router stays at this address when the owning pointer is moved to the caller, so the
    // middleware below can capture it.
    Router* router = result.router.get();
    // The endpoints live as long as the router's routes, that is as long as the process.
    auto endpoints = std::make_shared<const handler>(newHandler(serviceName));

    auto group = NewRouteGroup();
    group->WithMiddleware({[router](HandlerFunc next) { return router->ReadinessMiddleware(std::move(next)); }});
    // The path as configured, without an added slash, serves as the route name. The three paths
    // must differ, because routes with equal pattern and method share one entry.
    group->WithHandlerFunc(preparePath(config.InfoPath), "GET", config.InfoPath,
                           [endpoints](ResponseWriter& w, const Request& r) { return endpoints->getInfo(w, r); });
    group->WithHandlerFunc(preparePath(config.LivenessPath), "GET", config.LivenessPath,
                           [endpoints](ResponseWriter& w, const Request& r) { return endpoints->getLive(w, r); });
    group->WithHandlerFunc(preparePath(config.ReadinessPath), "GET", config.ReadinessPath,
                           [endpoints](ResponseWriter& w, const Request& r) { return endpoints->getReady(w, r); });

    if (platform::Error error = router->RegisterGroup(group.get())) {
        result.error = platform::Error::Wrap("failed to setup health routes: ", error);
    }
    return result;
}

} // namespace vx_health
