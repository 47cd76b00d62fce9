#include "quorvel/mivo_status_http_handler.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "mssupport/json_request.hpp"
#include "vx_health/router.hpp"

namespace quorvel {

std::unique_ptr<MivoStatusHttpHandler> NewMivoStatusHttpHandler(StatusQueue& outgoingChannel)
{
    return std::make_unique<MivoStatusHttpHandler>(outgoingChannel);
}

boost::asio::awaitable<void> MivoStatusHttpHandler::ServeHTTP(platform::http::ResponseWriter& writer,
                                                              const platform::http::Request& request)
{
    if (logging::IsEnabled(logging::Severity::Debug)) {
        std::string routeName = vx_health::GetRouteNameFromCtx(request);
        logging::Debug(logging::RouteField(routeName), "{} {}", request.Method(), request.Target());
    }

    auto body = co_await mssupport::ReadJsonBody(request);
    if (!body) {
        mssupport::ErrorResponse(writer, 400, "Failed to process payload: " + body.error().Text());
        co_return;
    }

    // Waits, without a time limit, while the queue is full: producers slow down to the relay's pace.
    co_await outgoingChannel_.async_send(boost::system::error_code{}, std::move(body).value(),
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
    writer.WriteHeader(204);
}

} // namespace quorvel
