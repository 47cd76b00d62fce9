/*
 * Reads JSON request bodies and writes JSON error answers. A body passes three gates in turn,
 * content type, reading within the limit and syntax, and the first that fails decides the error.
 * The text is returned as received, so callers still parse it themselves.
 */
#include "mssupport/json_request.hpp"

#include "platform/json/parse.hpp"
#include "platform/json/writer.hpp"

namespace mssupport {

namespace {

std::string errorToResponse(std::string_view errorText)
{
    std::string object = "{\"error\":";
    platform::json::AppendString(object, errorText);
    object += "}\n";
    return object;
}

} // namespace

bool HasJsonContentType(const platform::http::RequestHeader& header)
{
    constexpr std::string_view jsonType = "application/json";
    auto found = header.find(boost::beast::http::field::content_type);
    if (found == header.end()) return false;
    std::string_view value = found->value();
    // A prefix match lets parameters follow, as in "application/json; charset=utf-8", but letter
    // case counts.
    return value.size() >= jsonType.size() && value.substr(0, jsonType.size()) == jsonType;
}

boost::asio::awaitable<platform::Result<std::string>> ReadJsonBody(const platform::http::Request& request)
{
    // Both overloads share one path; this one only passes the reader's value for no limit.
    co_return co_await ReadJsonBody(request, platform::http::BodyReader::noLimit);
}

boost::asio::awaitable<platform::Result<std::string>> ReadJsonBody(const platform::http::Request& request,
                                                                   std::uint64_t limit)
{
    if (!HasJsonContentType(request.Header())) co_return ErrNotJsonContent;
    auto body = co_await request.ReadBody(limit);
    // The too-large error is passed on unchanged so that callers can tell it apart; other read
    // failures become ErrReadFailed and lose their cause.
    if (!body) co_return body.error().Is(platform::http::ErrBodyTooLarge) ? body.error() : ErrReadFailed;
    if (!platform::json::IsValidJson(*body)) co_return ErrContentValidationFailed;
    co_return std::move(body).value();
}

void ErrorResponse(platform::http::ResponseWriter& writer, unsigned status, std::string_view message)
{
    std::string text = "[ERROR] ";
    text += message;
    writer.Header().set("Content-Type", "application/json");
    writer.WriteHeader(status);
    // The answer is collected in memory and sent once the handler returns, so this cannot fail here;
    // a broken connection shows when the server writes it.
    writer.Write(errorToResponse(text));
}

} // namespace mssupport
