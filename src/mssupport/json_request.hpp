#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"

namespace mssupport {

// The errors of ReadJsonBody, for callers that tell them apart.
inline const platform::Error ErrNotJsonContent = platform::Error::New("not application/json content");
inline const platform::Error ErrReadFailed = platform::Error::New("read failed");
inline const platform::Error ErrContentValidationFailed = platform::Error::New("content validation failed");

// True when the first Content-Type value starts with exactly "application/json".
bool HasJsonContentType(const platform::http::RequestHeader& header);

// The request body, once it is known to be one syntactically valid JSON text. Errors: "not
// application/json content" (the body is then not read), "read failed", "content validation failed".
boost::asio::awaitable<platform::Result<std::string>> ReadJsonBody(const platform::http::Request& request);
// The same with the body limited to limit bytes: a longer one is an error that Is
// platform::http::ErrBodyTooLarge, found before more than limit bytes are read.
boost::asio::awaitable<platform::Result<std::string>> ReadJsonBody(const platform::http::Request& request,
                                                                   std::uint64_t limit);

// Answers {"error":"[ERROR] <message>"} and a line feed with the status and Content-Type
// application/json.
void ErrorResponse(platform::http::ResponseWriter& writer, unsigned status, std::string_view message);

} // namespace mssupport
