#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http_test_support.hpp"
#include "mssupport/json_request.hpp"
#include "platform/json/writer.hpp"

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

TEST(HasJsonContentType, OnlyTheFirstValueAndItsFirstSixteenBytesCount)
{
    using Fields = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        Fields fields;
        bool json;
    };
    // The prefix "application/json" is exactly 16 bytes, so a charset or even a trailing p is
    // accepted, while 15 bytes are too few. The field name ignores letter case, the value does
    // not.
    std::vector<Case> cases{
        {{{"Content-Type", "application/json"}}, true},
        {{{"Content-Type", "application/json; charset=utf-8"}}, true},
        {{{"Content-Type", "application/jsonp"}}, true},
        {{{"content-TYPE", "application/json"}}, true},
        {{{"Content-Type", "Application/JSON"}}, false},
        {{{"Content-Type", "application/jso"}}, false},
        {{{"Content-Type", "text/plain"}, {"Content-Type", "application/json"}}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        platform::http::RequestHeader header;
        // Inserted rather than set, so that the case with two Content-Type fields keeps both.
        for (const auto& [name, value] : c.fields) header.insert(name, value);
        EXPECT_EQ(mssupport::HasJsonContentType(header), c.json)
            << (c.fields.empty() ? "no header" : c.fields.front().second);
    }
}

TEST(ReadJsonBody, ChecksTypeThenSyntax)
{
    struct Case {
        const char* contentType;
        const char* body;
        const char* error; // nullptr: the body comes back unchanged
    };
    // The text/plain case has a valid body, so its error comes from the type alone. Accepted
    // bodies come back byte for byte, with their blanks and even an invalid UTF-8 byte inside a
    // string.
    for (const Case& c :
         {Case{"application/json", R"({"a":[1,2]})", nullptr}, Case{"application/json", " null ", nullptr},
          Case{"application/json", "\"\xff\"", nullptr}, Case{"text/plain", "{}", "not application/json content"},
          Case{"application/json", "", "content validation failed"},
          Case{"application/json", "{\"a\":}", "content validation failed"}}) {
        auto answer = test_support::Call(
            [](ResponseWriter& writer, const Request& request) -> boost::asio::awaitable<void> {
                auto body = co_await mssupport::ReadJsonBody(request);
                writer.Write(body ? body.value() : "error: " + body.error().Text());
            },
            "POST", "/", {{"Content-Type", c.contentType}}, c.body);
        EXPECT_EQ(answer.body, c.error ? std::string("error: ") + c.error : std::string(c.body)) << c.body;
    }
}

// One pass decides: text that is not JSON is refused as ReadJsonBody refuses it, even where a value the
// decoder cannot hold comes before the syntax error; valid JSON that cannot be decoded has its own error.
TEST(ReadJsonValue, TellsTextThatIsNotJsonFromValuesThatCannotBeDecoded)
{
    struct Case {
        const char* contentType;
        const char* body;
        const char* answer; // the canonical JSON of the value, or the error
    };
    for (const Case& c : {
             Case{"application/json", R"({"b":1.50,"a":[1,-0]})", R"({"a":[1,-0],"b":1.5})"},
             Case{"application/json", " null ", "null"},
             Case{"application/json", R"({"n":1e-400})", R"({"n":0})"},
             Case{"text/plain", "{}", "error: not application/json content"},
             Case{"application/json", "", "error: content validation failed"},
             Case{"application/json", "{\"a\":}", "error: content validation failed"},
             Case{"application/json", R"([1e400,])", "error: content validation failed"},
             Case{"application/json", R"({"n":1e400} x)", "error: content validation failed"},
             Case{"application/json", R"({"n":1e309})", "error: content decoding failed: number 1e309 out of range"},
             Case{"application/json", R"([-1e309])", "error: content decoding failed: number -1e309 out of range"},
             Case{"application/json", R"([1e9999999999])",
                  "error: content decoding failed: number 1e9999999999 out of range"},
         }) {
        auto answer = test_support::Call(
            [](ResponseWriter& writer, const Request& request) -> boost::asio::awaitable<void> {
                auto value = co_await mssupport::ReadJsonValue(request, 1024, platform::json::MemberOrder::Canonical);
                writer.Write(value ? platform::json::Canonical(*value) : "error: " + value.error().Text());
            },
            "POST", "/", {{"Content-Type", c.contentType}}, c.body);
        EXPECT_EQ(answer.body, c.answer) << c.body;
    }
}

TEST(ErrorResponse, WritesTheEscapedObjectWithItsStatus)
{
    auto answer = test_support::Call(
        [](ResponseWriter& writer, const Request&) -> boost::asio::awaitable<void> {
            // Set beforehand to show that ErrorResponse replaces a content type chosen earlier.
            writer.Header().set("Content-Type", "text/html");
            mssupport::ErrorResponse(writer, 400, "bad \"x\"\\ <a>&\n\t\x01 \xe2\x80\xa8 \xff \xc3\xa9");
            // Makes the lambda a coroutine, as it awaits nothing.
            co_return;
        },
        "POST", "/");
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(answer.header["Content-Type"], "application/json");
    EXPECT_EQ(
        answer.body,
        "{\"error\":\"[ERROR] bad \\\"x\\\"\\\\ \\u003ca\\u003e\\u0026\\n\\t\\u0001 \\u2028 \\ufffd \xc3\xa9\"}\n");
}

} // namespace
