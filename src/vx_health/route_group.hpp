#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/handler.hpp"

namespace vx_health {

using platform::http::HandlerFunc;
using platform::http::HttpHandler;
using platform::http::Middleware;

// Every error of Validate wraps this one.
extern const platform::Error ErrRouteGroupValidation;

struct handlerRoute {
    std::string name;               // empty: the name key serves as the name
    HttpHandler* handler = nullptr; // serves the route when present; lives as long as the process
    HandlerFunc handlerFunc;        // serves the route when handler is absent
    std::vector<Middleware> middleware;
};

// A set of routes with the middleware that applies to all of them, registered in one step.
class RouteGroup {
public:
    RouteGroup& WithMiddleware(std::vector<Middleware> middleware);
    // A route without a handler object is recorded so that Validate names it.
    RouteGroup& WithHandler(const std::string& pattern, const std::string& method, const std::string& name,
                            HttpHandler* handler, std::vector<Middleware> middleware = {});
    // A call without a function changes nothing.
    RouteGroup& WithHandlerFunc(const std::string& pattern, const std::string& method, const std::string& name,
                                HandlerFunc handlerFunc, std::vector<Middleware> middleware = {});

    platform::Error Validate() const;

    // pattern -> method -> route
    const std::map<std::string, std::map<std::string, handlerRoute>>& Routes() const { return handlerRoutes_; }
    const std::vector<Middleware>& GroupMiddleware() const { return middleware_; }

private:
    std::map<std::string, std::map<std::string, handlerRoute>> handlerRoutes_;
    std::vector<Middleware> middleware_;
};

// A group is handed to RegisterGroup by pointer and may be absent there (Validate reports it): made
// on the heap, like the router.
std::unique_ptr<RouteGroup> NewRouteGroup();

// Validate for a group that may be absent.
platform::Error Validate(const RouteGroup* group);

} // namespace vx_health
