/*
 * Answers the two dashboard requests without waiting on anything: one gets the compiled-in page,
 * the other a permanent redirect.
 */
#include "quorvel/dashboard_http_handler.hpp"

#include "quorvel/dashboard_page.hpp"

namespace quorvel {

namespace http = boost::beast::http;

boost::asio::awaitable<void> DashboardHttpHandler::ServeHTTP(platform::http::ResponseWriter& writer,
                                                             const platform::http::Request&)
{
    writer.Header().set(http::field::content_type, "text/html; charset=utf-8");
    // A browser may keep the page but must ask again before reusing it.
    writer.Header().set(http::field::cache_control, "no-cache");
    writer.Header().set("X-Content-Type-Options", "nosniff");
    writer.Write(DashboardPage());
    // Makes this function a coroutine, as nothing in it is awaited.
    co_return;
}

boost::asio::awaitable<void> RedirectToDashboard(platform::http::ResponseWriter& writer, const platform::http::Request&)
{
    writer.Header().set(http::field::location, "/dashboard/");
    writer.WriteHeader(301);
    co_return;
}

} // namespace quorvel
