#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/value.hpp"

namespace mssupport {

// The errors of ReadJsonBody, for callers that tell them apart.
inline const platform::Error ErrNotJsonContent = platform::Error::New("not application/json content");
inline const platform::Error ErrReadFailed = platform::Error::New("read failed");
inline const platform::Error ErrContentValidationFailed = platform::Error::New("content validation failed");
// Of ReadJsonValue: valid JSON that the decoder cannot hold, with the decoder's message as its detail.
inline const platform::Error ErrContentDecodingFailed = platform::Error::New("content decoding failed");

// True when the first Content-Type value starts with exactly "application/json".
bool HasJsonContentType(const platform::http::RequestHeader& header);

// The request body, once it is known to be one syntactically valid JSON text. Errors: "not
// application/json content" (the body is then not read), "read failed", "content validation failed".
boost::asio::awaitable<platform::Result<std::string>> ReadJsonBody(const platform::http::Request& request);
// The same with the body limited to limit bytes: a longer one is an error that Is
// platform::http::ErrBodyTooLarge, found before more than limit bytes are read.
boost::asio::awaitable<platform::Result<std::string>> ReadJsonBody(const platform::http::Request& request,
                                                                   std::uint64_t limit);

// The request body, limited like ReadJsonBody, decoded in the same pass that checks its syntax. Errors:
// those of ReadJsonBody, and "content decoding failed: <detail>" (ErrContentDecodingFailed) for valid
// JSON that cannot be decoded: a number beyond the 64-bit floating-point range, or memory running out.
// The body is freed before this returns.
boost::asio::awaitable<platform::Result<platform::json::Value>> ReadJsonValue(const platform::http::Request& request,
                                                                              std::uint64_t limit,
                                                                              platform::json::MemberOrder order);

// Answers {"error":"[ERROR] <message>"} and a line feed with the status and Content-Type
// application/json.
void ErrorResponse(platform::http::ResponseWriter& writer, unsigned status, std::string_view message);

} // namespace mssupport
