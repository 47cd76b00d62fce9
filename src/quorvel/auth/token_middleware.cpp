/*
 * Judges each request by the bearer token it presents. The table in place is fetched first, then
 * PresentedTokenOf extracts the token and NameOf finds its holder. A known holder's name travels
 * on in the request's context, while an unknown or absent token ends in a 401. The handlers
 * wrapped by one middleware share one record of the sources already warned of.
 */
#include "quorvel/auth/token_middleware.hpp"

#include "logging/log.hpp"
#include "mssupport/json_request.hpp"
#include "platform/net/own_address.hpp"
#include "quorvel/auth/presented_token.hpp"
#include "quorvel/warned_sources.hpp"
#include "vx_health/router.hpp"

namespace quorvel::auth {

const platform::http::ContextKey<const std::string*> clientNameKey{"clientName"};

namespace {

constexpr const char* challenge = "Bearer realm=\"quorvel\"";
constexpr const char* invalidTokenChallenge = "Bearer realm=\"quorvel\", error=\"invalid_token\"";

} // namespace

platform::http::Middleware TokenMiddleware(TokenMiddlewareSettings settings)
{
    auto warned = std::make_shared<WarnedSources>();
    return [settings, warned](platform::http::HandlerFunc next) -> platform::http::HandlerFunc {
        return [settings, warned,
                next = std::move(next)](platform::http::ResponseWriter& writer,
                                        const platform::http::Request& request) -> boost::asio::awaitable<void> {
            // Held until the request is done: the name handed on lives in this table.
            const std::shared_ptr<const TokenTable> tokens = settings.tokens->Get();
            // Without a table the request passes unexamined and carries no client name, so later
            // layers must cope with the key being unset.
            if (!tokens) {
                co_await next(writer, request);
                co_return;
            }
            const PresentedToken presented = PresentedTokenOf(request, settings.queryCounts);
            // The token is empty for another scheme or a broken escape as well as when nothing was
            // given; all of these skip the lookup and are refused below.
            const std::string* name = presented.token.empty() ? nullptr : tokens->NameOf(presented.token);
            if (name != nullptr) {
                // Tested first so that the route name is not looked up when debug records are off.
                if (logging::IsEnabled(logging::Severity::Debug)) {
                    logging::Debug(logging::RouteField(vx_health::GetRouteNameFromCtx(request)), "request by {}",
                                   *name);
                }
                // The request made here is a temporary that lives until the whole co_await
                // expression ends. Keep it within this expression, since next takes it by
                // reference and may suspend.
                co_await next(writer, request.WithContext(request.Ctx().WithValue(clientNameKey, name)));
                co_return;
            }
            const std::string source = platform::net::Unmapped(request.RemoteEndpoint().address()).to_string();
            // The key is the address without its port, so new connections from one host count as
            // the same source. The first refusal also fixes the wording: a source warned of for a
            // missing token is not logged again for an unknown one.
            if (warned->First(source)) {
                logging::Warning(logging::RouteField(vx_health::GetRouteNameFromCtx(request)),
                                 "refused a request from {} {}", source,
                                 presented.given ? "with an unknown token" : "without a token");
            }
            // Because given covers any Authorization header, a "Basic" one is answered as an
            // invalid token and not as a missing one. The challenge has to be set before
            // ErrorResponse writes the answer.
            writer.Header().set("WWW-Authenticate", presented.given ? invalidTokenChallenge : challenge);
            mssupport::ErrorResponse(writer, 401, presented.given ? "invalid token" : "missing token");
        };
    };
}

} // namespace quorvel::auth
