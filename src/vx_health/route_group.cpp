/*
 * Collects routes and their shared middleware and checks them before a router takes them over. The
 * With methods return the group itself so that calls can be chained, and they report nothing; a
 * null handler object comes to light in Validate.
 */
#include "vx_health/route_group.hpp"

#include <fmt/format.h>

namespace vx_health {

const platform::Error ErrRouteGroupValidation = platform::Error::New("route group validation error");

std::unique_ptr<RouteGroup> NewRouteGroup() { return std::make_unique<RouteGroup>(); }

RouteGroup& RouteGroup::WithMiddleware(std::vector<Middleware> middleware)
{
    for (auto& m : middleware) middleware_.push_back(std::move(m));
    return *this;
}

RouteGroup& RouteGroup::WithHandler(const std::string& pattern, const std::string& method, const std::string& name,
                                    HttpHandler* handler, std::vector<Middleware> middleware)
{
    // Indexing creates the entry or finds the present one, so a second route for the same pattern
    // and method replaces the first, middleware included.
    handlerRoutes_[pattern][method] = handlerRoute{name, handler, nullptr, std::move(middleware)};
    return *this;
}

RouteGroup& RouteGroup::WithHandlerFunc(const std::string& pattern, const std::string& method, const std::string& name,
                                        HandlerFunc handlerFunc, std::vector<Middleware> middleware)
{
    // Returning here keeps an earlier route for the same pattern and method in place.
    if (!handlerFunc) return *this;
    handlerRoutes_[pattern][method] = handlerRoute{name, nullptr, std::move(handlerFunc), std::move(middleware)};
    return *this;
}

platform::Error RouteGroup::Validate() const { return vx_health::Validate(this); }

platform::Error Validate(const RouteGroup* group)
{
    if (group == nullptr) return platform::Error::WithDetail(ErrRouteGroupValidation, "nil object");
    if (group->Routes().empty()) return platform::Error::WithDetail(ErrRouteGroupValidation, "no routes supplied");
    // The maps are sorted, so with several bad routes the one named is the first by pattern, then
    // by method: "/a - GET" comes before "/a - POST".
    for (const auto& [pattern, byMethod] : group->Routes()) {
        for (const auto& [method, route] : byMethod) {
            if (route.handler == nullptr && !route.handlerFunc) {
                return platform::Error::WithDetail(ErrRouteGroupValidation,
                                                   fmt::format("no handler or handlerFunc for route[{} - {}]", pattern,
                                                               method));
            }
        }
    }
    return {};
}

} // namespace vx_health
