#include "platform/mux/mux.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/mux/routing_path.hpp"

namespace platform::mux {
namespace {

const platform::http::ContextKey<RouteContext> routeContextKey{"route context"};

// The index also selects the slot in Route::byMethod. The comparison is case-sensitive:
// registration upper-cases its method first, while a request with the method "get" finds nothing
// and gets a 405.
std::optional<std::size_t> MethodIndex(std::string_view method)
{
    for (std::size_t i = 0; i < Mux::methods.size(); ++i) {
        if (Mux::methods[i] == method) return i;
    }
    return std::nullopt;
}

std::string UpperCase(std::string_view text)
{
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// Registration mistakes are programming errors found at start-up, before anything is served.
[[noreturn]] void RefuseRegistration(const char* what, std::string_view detail)
{
    std::fprintf(stderr, "mux: %s '%.*s'\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

} // namespace

boost::asio::awaitable<void> NotFound(ResponseWriter& writer)
{
    writer.Header().set("Content-Type", "text/plain; charset=utf-8");
    writer.Header().set("X-Content-Type-Options", "nosniff");
    writer.WriteHeader(404);
    writer.Write("404 page not found\n");
    co_return;
}

const RouteContext* GetRouteContext(const Request& request) { return request.Ctx().Value(routeContextKey); }

void Mux::GroupRouter::Use(Middleware middleware)
{
    if (*hasRoutes_) RefuseRegistration("middleware after routes in group", "");
    chain_.push_back(std::move(middleware));
}

Mux::GroupRouter Mux::GroupRouter::With(Middleware middleware) const
{
    // The chain is copied, so a later Use on either router leaves the other's unchanged, but
    // hasRoutes_ is shared: a route added through one closes Use on both.
    GroupRouter derived(*mux_);
    derived.chain_ = chain_;
    derived.chain_.push_back(std::move(middleware));
    derived.hasRoutes_ = hasRoutes_;
    return derived;
}

void Mux::GroupRouter::Method(std::string_view method, std::string_view pattern, HttpHandler* handler)
{
    MethodFunc(method, pattern, [handler](ResponseWriter& writer, const Request& request) {
        return handler->ServeHTTP(writer, request);
    });
}

void Mux::GroupRouter::MethodFunc(std::string_view method, std::string_view pattern, HandlerFunc handler)
{
    // Wrapping runs from the back: a chain of A, B yields A(B(handler)), so A sees the request
    // first.
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) handler = (*it)(std::move(handler));
    *hasRoutes_ = true;
    mux_->Register(method, pattern, std::move(handler));
}

Mux::Mux()
{
    rootHandler_ = [this](ResponseWriter& writer, const Request& request) { return Dispatch(writer, request); };
}

void Mux::Group(const std::function<void(GroupRouter&)>& build)
{
    GroupRouter group(*this);
    build(group);
}

void Mux::Use(Middleware middleware)
{
    if (!routes_.empty()) RefuseRegistration("middleware for the whole mux after routes", "");
    rootChain_.push_back(std::move(middleware));
    // Rebuilt from Dispatch on every call, as wrapping the present rootHandler_ would put the
    // newest middleware outermost instead of innermost.
    HandlerFunc handler = [this](ResponseWriter& writer, const Request& request) { return Dispatch(writer, request); };
    for (auto it = rootChain_.rbegin(); it != rootChain_.rend(); ++it) handler = (*it)(std::move(handler));
    rootHandler_ = std::move(handler);
}

Mux::GroupRouter Mux::With(Middleware middleware)
{
    GroupRouter group(*this);
    group.Use(std::move(middleware));
    return group;
}

void Mux::Method(std::string_view method, std::string_view pattern, HttpHandler* handler)
{
    GroupRouter(*this).Method(method, pattern, handler);
}

void Mux::MethodFunc(std::string_view method, std::string_view pattern, HandlerFunc handler)
{
    Register(method, pattern, std::move(handler));
}

void Mux::Register(std::string_view method, std::string_view pattern, HandlerFunc handler)
{
    if (pattern.empty() || pattern.front() != '/') RefuseRegistration("pattern must begin with '/'", pattern);
    auto index = MethodIndex(UpperCase(method));
    if (!index) RefuseRegistration("unknown method", method);
    auto& route = routes_[std::string(pattern)];
    if (!route) {
        route = std::make_unique<Route>();
        route->pattern = std::string(pattern);
    }
    // Registering the same method and pattern again replaces the earlier handler.
    route->byMethod[*index] = std::move(handler);
}

boost::asio::awaitable<void> Mux::ServeHTTP(ResponseWriter& writer, const Request& request) const
{
    return rootHandler_(writer, request);
}

boost::asio::awaitable<void> Mux::Dispatch(ResponseWriter& writer, const Request& request) const
{
    // The method is checked before the path, so an unknown one gets 405 even where no route
    // exists.
    auto index = MethodIndex(request.Method());
    if (!index) {
        writer.WriteHeader(405);
        co_return;
    }
    auto found = routes_.find(RoutingPath(request.EncodedPath()));
    if (found == routes_.end()) {
        co_await NotFound(writer);
        co_return;
    }
    const Route& route = *found->second;
    const HandlerFunc& handler = route.byMethod[*index];
    if (!handler) {
        writer.WriteHeader(405);
        co_return;
    }
    // The pattern is a view into the heap-allocated Route, which stays put when the table
    // rehashes. The context goes on a new request, so group middleware sees it but root
    // middleware, holding the original, does not.
    Request routed = request.WithContext(request.Ctx().WithValue(routeContextKey, RouteContext{route.pattern}));
    co_await handler(writer, routed);
}

} // namespace platform::mux
