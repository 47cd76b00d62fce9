#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"
#include "platform/mux/mux.hpp"
#include "vx_health/condition.hpp"
#include "vx_health/handler.hpp"
#include "vx_health/route_group.hpp"

namespace vx_health {

struct HealthEndpointsConfig {
    std::string InfoPath;
    std::string LivenessPath;
    std::string ReadinessPath;
};

// The service's HTTP front door: the exact router, plus route groups registered in one step and the
// route name carried by every request that reaches a route.
class Router {
public:
    Router() = default;
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Validates the group and registers every route of it behind nameMiddleware and the group's and
    // route's middleware; nothing is registered when validation fails.
    platform::Error RegisterGroup(const RouteGroup* group);

    // Puts the router's readiness table into the request's context.
    HandlerFunc ReadinessMiddleware(HandlerFunc next) const;

    ReadinessConditions& GetReadinessConditions() { return readinessConditions_; }

    // Routes a request (the HTTP server calls this for every request).
    boost::asio::awaitable<void> ServeHTTP(ResponseWriter& writer, const Request& request) const
    {
        return mux_.ServeHTTP(writer, request);
    }

private:
    HandlerFunc nameMiddleware(HandlerFunc next) const;

    platform::mux::Mux mux_;
    std::unordered_map<std::string, std::string> routeNames_;
    ReadinessConditions readinessConditions_;
};

struct NewRouterResult {
    std::unique_ptr<Router> router; // present whether or not there is an error
    platform::Error error;
};

NewRouterResult NewRouter(const std::string& serviceName);
NewRouterResult NewRouterWithConfig(const std::string& serviceName, const HealthEndpointsConfig& config);

// The route name that nameMiddleware stored, or the request's decoded URL path when there is none.
std::string GetRouteNameFromCtx(const Request& request);

// The readiness table the request carries, or an empty one.
const ReadinessConditions& GetReadinessConditionsFromCtx(const Request& request);

std::string getNameKey(std::string_view pattern, std::string_view method);
std::string preparePath(const std::string& path);

} // namespace vx_health
