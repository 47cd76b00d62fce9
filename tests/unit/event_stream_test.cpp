#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <gtest/gtest.h>

#include "platform/http/event_stream.hpp"
#include "quorvel/stream_subscriptions.hpp"

namespace {

TEST(EventStream, EventsAndHead)
{
    EXPECT_EQ(platform::http::EventText(1, R"({"a":"x\ny"})"), "id: 1\ndata: {\"a\":\"x\\ny\"}\n\n");
    EXPECT_EQ(platform::http::EventText(std::numeric_limits<std::uint64_t>::max(), "{}"),
              "id: 18446744073709551615\ndata: {}\n\n");

    boost::beast::http::fields extra;
    extra.insert("Vary", "Origin");
    extra.insert("Access-Control-Allow-Origin", "*");
    const std::string head = platform::http::EventStreamHead(extra);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                                 "Connection: close\r\n"))
        << head;
    EXPECT_TRUE(head.ends_with("\r\nVary: Origin\r\nAccess-Control-Allow-Origin: *\r\n\r\n")) << head;
    EXPECT_NE(head.find("\r\nDate: "), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
}

TEST(EventStream, LastEventIdIsADecimalNumberOrNothing)
{
    struct Case {
        std::string_view value;
        std::optional<std::uint64_t> id;
    };
    for (const Case& c : {
             Case{"7", 7},
             Case{"007", 7},
             Case{"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
             Case{"18446744073709551616", std::nullopt}, // beyond any id
             Case{"", std::nullopt},
             Case{"-1", std::nullopt},
             Case{"+1", std::nullopt},
             Case{" 1", std::nullopt},
             Case{"1 ", std::nullopt},
             Case{"1a", std::nullopt},
             Case{"0x10", std::nullopt},
         }) {
        EXPECT_EQ(quorvel::ParseLastEventId(c.value), c.id) << c.value;
    }
}

} // namespace
