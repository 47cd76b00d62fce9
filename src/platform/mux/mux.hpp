#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/http/handler.hpp"

namespace platform::mux {

using platform::http::HandlerFunc;
using platform::http::HttpHandler;
using platform::http::Middleware;
using platform::http::Request;
using platform::http::ResponseWriter;

// What routing found, available to the middleware of the matched route.
struct RouteContext {
    std::string_view pattern; // as registered
};

// The request's routing context, or nullptr when the request did not come through a Mux.
const RouteContext* GetRouteContext(const Request& request);

// The answer to a path that has no route: 404 with a plain text body.
boost::asio::awaitable<void> NotFound(ResponseWriter& writer);

// Exact request router: literal path patterns and the nine standard methods, group routers that
// share one route table with middleware chains of their own, and plain 404 and 405 answers.
class Mux {
public:
    class GroupRouter {
    public:
        // Appends to this group's chain; only before the group's first route.
        void Use(Middleware middleware);
        // A further group router whose chain is this one's followed by the middleware.
        GroupRouter With(Middleware middleware) const;
        // Registers a route wrapped in the chain, the first middleware outermost. The handler object
        // must outlive the mux.
        void Method(std::string_view method, std::string_view pattern, HttpHandler* handler);
        void MethodFunc(std::string_view method, std::string_view pattern, HandlerFunc handler);

    private:
        friend class Mux;
        explicit GroupRouter(Mux& mux) : mux_(&mux), hasRoutes_(std::make_shared<bool>(false)) {}
        Mux* mux_;
        std::vector<Middleware> chain_;
        std::shared_ptr<bool> hasRoutes_;
    };

    Mux();

    // A group router that shares the route table and starts with an empty chain.
    void Group(const std::function<void(GroupRouter&)>& build);

    // Middleware around everything the mux serves, its own 404 and 405 answers included; only
    // before the first route.
    void Use(Middleware middleware);
    // A group router whose chain is just the middleware.
    GroupRouter With(Middleware middleware);
    // Routes outside any group.
    void Method(std::string_view method, std::string_view pattern, HttpHandler* handler);
    void MethodFunc(std::string_view method, std::string_view pattern, HandlerFunc handler);

    boost::asio::awaitable<void> ServeHTTP(ResponseWriter& writer, const Request& request) const;

    static constexpr std::array<std::string_view, 9> methods{"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS",
                                                             "PATCH",   "POST",   "PUT", "TRACE"};

private:
    struct Route {
        std::string pattern;
        std::array<HandlerFunc, methods.size()> byMethod;
    };
    void Register(std::string_view method, std::string_view pattern, HandlerFunc handler);
    boost::asio::awaitable<void> Dispatch(ResponseWriter& writer, const Request& request) const;

    std::unordered_map<std::string, std::unique_ptr<Route>> routes_;
    std::vector<Middleware> rootChain_;
    HandlerFunc rootHandler_;
};

} // namespace platform::mux
