/*
 * Wraps a route in a check of the sender's address against a list that may be replaced while the
 * program runs. The outer lambda binds the next handler and the inner one runs for each request.
 * Both share one WarnedSources, so a source refused by several handlers of the same middleware is
 * warned of once.
 */
#include "quorvel/allowed_networks.hpp"

#include "logging/log.hpp"
#include "mssupport/json_request.hpp"
#include "platform/net/own_address.hpp"
#include "quorvel/warned_sources.hpp"

namespace quorvel {

platform::http::Middleware AllowedNetworksMiddleware(const platform::LiveValue<platform::net::NetworkList>& networks)
{
    auto warned = std::make_shared<WarnedSources>();
    return [&networks, warned](platform::http::HandlerFunc next) -> platform::http::HandlerFunc {
        return [&networks, warned,
                next = std::move(next)](platform::http::ResponseWriter& writer,
                                        const platform::http::Request& request) -> boost::asio::awaitable<void> {
            const auto source = platform::net::Unmapped(request.RemoteEndpoint().address());
            // Taken once per request, so the three tests below judge the same list even if
            // networks changes in between.
            const auto allowed = networks.Get();
            if (!allowed || allowed->Empty() || allowed->Contains(source)) {
                co_await next(writer, request);
                co_return;
            }
            if (warned->First(source.to_string())) {
                logging::Warning("refused a request from {} outside the allowed networks", source.to_string());
            }
            mssupport::ErrorResponse(writer, 403, "source address not allowed");
        };
    };
}

} // namespace quorvel
