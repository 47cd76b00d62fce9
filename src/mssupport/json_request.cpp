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

// The body of a request with the JSON content type, its syntax not yet checked.
boost::asio::awaitable<platform::Result<std::string>> ReadJsonText(const platform::http::Request& request,
                                                                   std::uint64_t limit)
{
    if (!HasJsonContentType(request.Header())) co_return ErrNotJsonContent;
    auto body = co_await request.ReadBody(limit);
    if (!body) co_return body.error().Is(platform::http::ErrBodyTooLarge) ? body.error() : ErrReadFailed;
    co_return std::move(body).value();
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
    auto body = co_await ReadJsonText(request, limit);
    if (!body) co_return body.error();
    if (!platform::json::IsValidJson(*body)) co_return ErrContentValidationFailed;
    co_return std::move(body).value();
}

boost::asio::awaitable<platform::Result<platform::json::Value>> ReadJsonValue(const platform::http::Request& request,
                                                                              std::uint64_t limit,
                                                                              platform::json::MemberOrder order)
{
    auto body = co_await ReadJsonText(request, limit);
    if (!body) co_return body.error();
    auto value = platform::json::Parse(*body, order);
    if (value) co_return std::move(value).value();
    // Only a failed decode pays for the syntax check, which tells text that is not JSON (answered as
    // ReadJsonBody answers it) from a value that cannot be held; the decoder may stop at such a value
    // before it reaches a syntax error further on.
    if (!platform::json::IsValidJson(*body)) co_return ErrContentValidationFailed;
    co_return platform::Error::WithDetail(ErrContentDecodingFailed, value.error().Text());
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
