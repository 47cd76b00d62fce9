#include "quorvel/mivo_status_http_handler.hpp"

#include <cstdint>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "mssupport/json_request.hpp"
#include "platform/json/parse.hpp"
#include "platform/net/own_address.hpp"
#include "quorvel/auth/presented_token.hpp"
#include "quorvel/auth/token_middleware.hpp"
#include "quorvel/status_document.hpp"
#include "vx_health/router.hpp"

namespace quorvel {

namespace {

RefusalReason ReasonOf(const platform::Error& error)
{
    if (error.Is(platform::http::ErrBodyTooLarge)) return RefusalReason::TooLarge;
    if (error.Is(mssupport::ErrNotJsonContent)) return RefusalReason::NotJsonContent;
    if (error.Is(mssupport::ErrReadFailed)) return RefusalReason::ReadFailed;
    if (error.Is(mssupport::ErrContentDecodingFailed)) return RefusalReason::ContentDecodingFailed;
    return RefusalReason::ContentValidationFailed;
}

// The document decoded, so that a body is answered 204 only when the dispatch loop can take it: text
// that is not JSON, or that holds a number beyond the double range, or whose top level is no object
// (nor null) is refused here. The body and its decoded tree are freed before this returns; the queue
// holds only what the loop needs.
boost::asio::awaitable<platform::Result<DecodedStatus>> ReadStatusDocument(const platform::http::Request& request,
                                                                           std::uint64_t limit)
{
    auto document = co_await mssupport::ReadJsonValue(request, limit, platform::json::MemberOrder::Canonical);
    if (!document) co_return document.error();
    auto decoded = DecodeStatusDocument(*document);
    if (!decoded) co_return platform::Error::WithDetail(mssupport::ErrContentDecodingFailed, decoded.error().Text());
    co_return std::move(decoded).value();
}

} // namespace

boost::asio::awaitable<void> MivoStatusHttpHandler::ServeHTTP(platform::http::ResponseWriter& writer,
                                                              const platform::http::Request& request)
{
    if (logging::IsEnabled(logging::Severity::Debug)) {
        std::string routeName = vx_health::GetRouteNameFromCtx(request);
        logging::Debug(logging::RouteField(routeName), "{} {}", request.Method(),
                       auth::TargetForRecords(request.Target()));
    }

    // Decided on the header alone: a looping status is not worth reading.
    StatusMarks::Verdict verdict = marks_.Examine(request.Header());
    if (verdict.loop) {
        std::string source = platform::net::Unmapped(request.RemoteEndpoint().address()).to_string();
        if (loopSources_.First(source)) {
            logging::Warning(logging::ErrorField(verdict.reason), "refused a looping status from {}", source);
        }
        if (settings_.metrics != nullptr) settings_.metrics->StatusRefused(RefusalReason::Loop);
        mssupport::ErrorResponse(writer, 508, verdict.reason);
        co_return;
    }

    auto document = co_await ReadStatusDocument(request, settings_.maxBodySize);
    if (!document) {
        if (settings_.metrics != nullptr) settings_.metrics->StatusRefused(ReasonOf(document.error()));
        unsigned status = document.error().Is(platform::http::ErrBodyTooLarge) ? 413 : 400;
        mssupport::ErrorResponse(writer, status, "Failed to process payload: " + document.error().Text());
        co_return;
    }

    // Waits, without a time limit, while the queue is full: producers slow down to the relay's pace.
    // With room in the queue the status is handed over at once, without suspending the request.
    QueuedStatus status(std::move(document).value(), std::move(verdict.pushVia));
    boost::system::error_code sendError;
    if (!outgoingChannel_.try_send(boost::system::error_code{}, std::move(status))) {
        std::tie(sendError) = co_await outgoingChannel_.async_send(boost::system::error_code{}, std::move(status),
                                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    if (!sendError && settings_.metrics != nullptr) {
        const std::string* const* producer = request.Ctx().Value(auth::clientNameKey);
        settings_.metrics->StatusReceived(producer != nullptr ? *producer : nullptr);
    }
    writer.WriteHeader(204);
}

} // namespace quorvel
