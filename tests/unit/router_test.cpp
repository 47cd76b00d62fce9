/*
 * Exercises the router built by vx_health: routes are collected in groups, registered on a router
 * and then requested through test_support::Call, whose status, body and headers are compared.
 * Handlers that echo their route name show which route matched, and middlewares that write to a
 * trace show which chain ran and in what order. Groups must be registered before the requests that
 * use them. The remaining tests cover the path a request is routed by and the health endpoints
 * with their readiness table.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_test_support.hpp"
#include "platform/mux/routing_path.hpp"
#include "vx_health/router.hpp"

namespace {

using platform::http::HandlerFunc;
using platform::http::Request;
using platform::http::ResponseWriter;
using test_support::Call;

// A handler that answers with the route name it sees.
HandlerFunc EchoRouteName()
{
    // The lambda captures nothing: the name is read from the request when it is served, so the
    // same handler can stand behind differently named routes.
    return [](ResponseWriter& writer, const Request& request) -> boost::asio::awaitable<void> {
        writer.Write(vx_health::GetRouteNameFromCtx(request));
        co_return;
    };
}

// A middleware that appends its label to a trace before and after the next handler.
platform::http::Middleware Trace(std::vector<std::string>& trace, std::string label)
{
    // The trace is held by reference and must outlive the calls that run this middleware; label
    // and next are copied into the handler.
    return [&trace, label](HandlerFunc next) -> HandlerFunc {
        return [&trace, label, next](ResponseWriter& writer, const Request& request) -> boost::asio::awaitable<void> {
            // Pushed before next is awaited, so the trace lists middlewares in the order they are
            // entered, outermost first.
            trace.push_back(label);
            co_await next(writer, request);
        };
    };
}

test_support::Serve ServeWith(const vx_health::Router& router)
{
    // Holds only a reference, so the router must outlive the returned function. ServeHTTP's
    // awaitable is passed on without a coroutine of its own.
    return [&router](ResponseWriter& w, const Request& r) { return router.ServeHTTP(w, r); };
}

TEST(RouteGroup, RequestsCarryTheirRouteName)
{
    auto [router, error] = vx_health::NewRouter("quorvel");
    ASSERT_FALSE(error);
    auto group = vx_health::NewRouteGroup();
    group->WithHandlerFunc("/", "POST", "mivo_status", EchoRouteName())
        .WithHandlerFunc("/subscribe", "PUT", "classic_subscription", EchoRouteName())
        .WithHandlerFunc("/x", "GET", "", EchoRouteName());
    ASSERT_FALSE(router->RegisterGroup(group.get()));

    struct Case {
        const char* method;
        const char* target;
        const char* name;
    };
    // The query takes no part in matching: "/?x=1" reaches the route for "/". A route registered
    // with an empty name is called by its path, a hyphen and its method, hence "/x-GET".
    for (const Case& c : {Case{"POST", "/", "mivo_status"}, Case{"POST", "/?x=1", "mivo_status"},
                          Case{"PUT", "/subscribe", "classic_subscription"}, Case{"GET", "/x", "/x-GET"}}) {
        auto answer = Call(ServeWith(*router), c.method, c.target);
        EXPECT_EQ(answer.body, c.name) << c.method << " " << c.target;
    }
}

TEST(RouteGroup, RouteNameOutsideTheRouterIsTheDecodedPath)
{
    // No router has put a name on this request, so GetRouteNameFromCtx falls back to the path,
    // with %20 decoded and the query cut off.
    auto answer = Call(EchoRouteName(), "GET", "/sub%20scribe?q=1");
    EXPECT_EQ(answer.body, "/sub scribe");
}

TEST(RouteGroup, ValidationErrors)
{
    auto withoutHandler = vx_health::NewRouteGroup();
    // The valid "/ok" route comes first, so a registration that added routes while still
    // validating would leave it behind.
    withoutHandler->WithHandlerFunc("/ok", "GET", "ok", EchoRouteName()).WithHandler("/x", "GET", "x", nullptr);
    auto empty = vx_health::NewRouteGroup();

    struct Case {
        // A pointer, so that a null group can be a case too; the groups themselves are owned by
        // the locals above.
        const vx_health::RouteGroup* group;
        const char* text;
    };
    for (const Case& c : {Case{nullptr, "route group validation error: nil object"},
                          Case{empty.get(), "route group validation error: no routes supplied"},
                          Case{withoutHandler.get(), "route group validation error: no handler or handlerFunc for "
                                                     "route[/x - GET]"}}) {
        // A new router for each case, so the 404 check below can't be influenced by an earlier
        // registration.
        auto [router, error] = vx_health::NewRouter("quorvel");
        platform::Error failure = router->RegisterGroup(c.group);
        EXPECT_EQ(failure.Text(), c.text);
        // Callers can test for the kind of error without comparing its text, which differs from
        // case to case.
        EXPECT_TRUE(failure.Is(vx_health::ErrRouteGroupValidation));
        // Nothing of a refused group is registered, not even its valid routes.
        EXPECT_EQ(Call(ServeWith(*router), "GET", "/ok").status, 404u);
    }
}

TEST(RouteGroup, FunctionlessHandlerFuncIsIgnoredAndLaterRoutesReplaceEarlierOnes)
{
    auto group = vx_health::NewRouteGroup();
    // A null function given to WithHandlerFunc adds no route, so the group still counts as empty.
    // A null handler given to WithHandler, as in ValidationErrors, is kept and refused by path and
    // method.
    group->WithHandlerFunc("/x", "GET", "none", nullptr);
    EXPECT_EQ(group->Validate().Text(), "route group validation error: no routes supplied");

    // Same path and method twice in one group: this is no error, and the later route wins.
    group->WithHandlerFunc("/x", "GET", "first", EchoRouteName())
        .WithHandlerFunc("/x", "GET", "second", EchoRouteName());
    auto [router, error] = vx_health::NewRouter("quorvel");
    ASSERT_FALSE(router->RegisterGroup(group.get()));
    EXPECT_EQ(Call(ServeWith(*router), "GET", "/x").body, "second");
}

TEST(RouteGroup, MiddlewareRunsOutsideInAndOnlyForItsOwnGroup)
{
    std::vector<std::string> trace;
    auto [router, error] = vx_health::NewRouter("quorvel");
    auto first = vx_health::NewRouteGroup();
    // Group middlewares wrap the route's own, and within each list the first one is outermost.
    first->WithMiddleware({Trace(trace, "group-1"), Trace(trace, "group-2")})
        .WithHandlerFunc("/a", "GET", "a", EchoRouteName(), {Trace(trace, "route-1"), Trace(trace, "route-2")});
    auto second = vx_health::NewRouteGroup();
    second->WithMiddleware({Trace(trace, "other-group")}).WithHandlerFunc("/b", "GET", "b", EchoRouteName());
    ASSERT_FALSE(router->RegisterGroup(first.get()));
    ASSERT_FALSE(router->RegisterGroup(second.get()));

    // The route name is already set when the group middleware runs: nameMiddleware is outermost.
    EXPECT_EQ(Call(ServeWith(*router), "GET", "/a").body, "a");
    EXPECT_EQ(trace, (std::vector<std::string>{"group-1", "group-2", "route-1", "route-2"}));
    // Cleared so that the last check sees only "/b" and "/livez". The built-in "/livez" belongs to
    // neither group and adds no label.
    trace.clear();
    Call(ServeWith(*router), "GET", "/b");
    Call(ServeWith(*router), "GET", "/livez");
    EXPECT_EQ(trace, std::vector<std::string>{"other-group"});
}

TEST(Router, AnswersNotFoundAndMethodNotAllowedWithoutRunningAnyChain)
{
    std::vector<std::string> trace;
    auto [router, error] = vx_health::NewRouter("quorvel");
    auto group = vx_health::NewRouteGroup();
    group->WithMiddleware({Trace(trace, "group")}).WithHandlerFunc("/", "POST", "mivo_status", EchoRouteName());
    ASSERT_FALSE(router->RegisterGroup(group.get()));

    struct Case {
        const char* method;
        const char* target;
        unsigned status;
    };
    // Methods are compared with case, so "post" is refused, and HEAD is not served by the GET
    // route of "/livez". The unknown method FOO gives 405 even on an unknown path, where GET gives
    // 404. "//" and "/%2F" are not folded into "/".
    for (const Case& c :
         {Case{"GET", "/", 405}, Case{"post", "/", 405}, Case{"FOO", "/nothing", 405}, Case{"HEAD", "/livez", 405},
          Case{"GET", "/nothing", 404}, Case{"POST", "//", 404}, Case{"POST", "/%2F", 404}}) {
        auto answer = Call(ServeWith(*router), c.method, c.target);
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
        if (c.status == 404) {
            EXPECT_EQ(answer.body, "404 page not found\n");
            EXPECT_EQ(answer.header["Content-Type"], "text/plain; charset=utf-8");
            EXPECT_EQ(answer.header["X-Content-Type-Options"], "nosniff");
        } else {
            EXPECT_EQ(answer.body, "");
            EXPECT_EQ(answer.header.count("Allow"), 0u);
        }
    }
    // Checked after the whole table: neither kind of refusal enters the group's middleware.
    EXPECT_TRUE(trace.empty());
}

TEST(RoutingPath, EscapedPathWhenItsEscapingIsNotCanonical)
{
    struct Case {
        const char* encoded;
        const char* routed;
    };
    // A path is decoded only if encoding it again gives the same text: "/a%20b" becomes "/a b". An
    // "l" needs no escape, so "/%6civez" stays as it is and can't match "/livez"; "%2f" stays too,
    // so an encoded slash never splits a segment.
    for (const Case& c : {Case{"", "/"}, Case{"/", "/"}, Case{"/livez", "/livez"}, Case{"/%6civez", "/%6civez"},
                          Case{"/a%20b", "/a b"}, Case{"/a%2fb", "/a%2fb"}, Case{"/a%2Fb", "/a%2Fb"},
                          Case{"/a!b", "/a!b"}, Case{"/$&+,:;=@", "/$&+,:;=@"}, Case{"/%C3%A9", "/\xC3\xA9"}}) {
        EXPECT_EQ(platform::mux::RoutingPath(c.encoded), c.routed) << c.encoded;
    }
}

TEST(Health, EndpointsAndConfiguredPaths)
{
    auto [router, error] = vx_health::NewRouter("quorvel");
    ASSERT_FALSE(error);
    auto info = Call(ServeWith(*router), "GET", "/infoz");
    EXPECT_EQ(info.status, 200u);
    EXPECT_EQ(info.header["Content-Type"], "application/json");
    // Compared as text, so key order and the absence of blanks count as well.
    EXPECT_EQ(info.body, R"({"service_name":"quorvel","readiness_conditions":{}})");
    EXPECT_EQ(Call(ServeWith(*router), "GET", "/livez").status, 200u);
    EXPECT_EQ(Call(ServeWith(*router), "GET", "/readyz").status, 200u);

    // Configured paths may lack the leading slash: "status" is served at "/status".
    auto [custom, customError] = vx_health::NewRouterWithConfig("svc", {"status", "/x", "x"});
    ASSERT_FALSE(customError);
    EXPECT_EQ(Call(ServeWith(*custom), "GET", "/status").status, 200u);
    // "/x" and "x" give the same pattern: the readiness route, added last, replaces the liveness one.
    EXPECT_EQ(Call(ServeWith(*custom), "GET", "/x").status, 200u);
}

TEST(Health, ReadinessConditions)
{
    auto [router, error] = vx_health::NewRouter("quorvel");
    auto db = std::make_shared<vx_health::ReadinessCondition>("db", false);
    // The table belongs to the router and can be filled after its creation. The test keeps its own
    // pointer to db, so it can change the state later without setting the entry again.
    router->GetReadinessConditions().Set("db", db);
    router->GetReadinessConditions().Set("cache", std::make_shared<vx_health::ReadinessCondition>("cache", true));
    router->GetReadinessConditions().Set("empty", nullptr);

    // One unmet condition is enough for a 500, although cache is met.
    EXPECT_EQ(Call(ServeWith(*router), "GET", "/readyz").status, 500u);
    // The null entry is left out, and cache is listed before db although it was set later.
    EXPECT_EQ(Call(ServeWith(*router), "GET", "/infoz").body,
              R"({"service_name":"quorvel","readiness_conditions":{"cache":true,"db":false}})");
    // With db met the answer turns to 200, which also shows that the null entry doesn't count as
    // unmet.
    db->SetConditionState(true);
    EXPECT_EQ(Call(ServeWith(*router), "GET", "/readyz").status, 200u);

    // Without the readiness middleware an endpoint sees an empty table.
    auto endpoints = vx_health::newHandler("quorvel");
    auto ready = Call([&](ResponseWriter& w, const Request& r) { return endpoints.getReady(w, r); }, "GET", "/readyz");
    EXPECT_EQ(ready.status, 200u);
}

} // namespace
