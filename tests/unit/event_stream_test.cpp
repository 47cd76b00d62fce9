/*
 * Pins the text forms that an event stream and its resume ids take on the wire. The first test
 * covers how an event and the response head are written. The others follow an id through its life:
 * a run number is drawn, joined with a sequence number into text, parsed back from what a peer
 * returns, and compared with a status to decide whether the peer already has it. The tests share
 * no state, and their expected strings are exact, so a change of format shows here.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <gtest/gtest.h>

#include "platform/http/event_stream.hpp"
#include "quorvel/event_id.hpp"

namespace {

TEST(EventStream, EventsAndHead)
{
    // The raw string holds a backslash and an n, not a line break, so the JSON stays on one data
    // line; the blank line ends the event.
    EXPECT_EQ(platform::http::EventText("1", R"({"a":"x\ny"})"), "id: 1\ndata: {\"a\":\"x\\ny\"}\n\n");
    EXPECT_EQ(platform::http::EventText("00000000000000ab-7", "{}"), "id: 00000000000000ab-7\ndata: {}\n\n");

    boost::beast::http::fields extra;
    extra.insert("Vary", "Origin");
    extra.insert("Access-Control-Allow-Origin", "*");
    const std::string head = platform::http::EventStreamHead(extra);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                                 "Connection: close\r\n"))
        << head;
    // Extra fields come last, in the order they were inserted, and the empty line after them ends
    // the head.
    EXPECT_TRUE(head.ends_with("\r\nVary: Origin\r\nAccess-Control-Allow-Origin: *\r\n\r\n")) << head;
    EXPECT_NE(head.find("\r\nDate: "), std::string::npos) << head;
    // A length would tell the client where the body ends, but events keep being appended.
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
}

TEST(EventStream, EventIdsAreRunAndSequence)
{
    using quorvel::EventId;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(quorvel::EventIdText({0x5f0c9e2ab3d47716, 42}), "5f0c9e2ab3d47716-42");
    // The run is padded to 16 hex digits, while the sequence is plain decimal without padding:
    // 0xab and 1 give 00000000000000ab-1.
    EXPECT_EQ(quorvel::EventIdText({0xab, 1}), "00000000000000ab-1");
    EXPECT_EQ(quorvel::EventIdText({max, max}), "ffffffffffffffff-18446744073709551615");

    struct Case {
        std::string_view value;
        // Empty when the text must be refused as a whole.
        std::optional<EventId> id;
    };
    for (const Case& c : {
             Case{"5f0c9e2ab3d47716-42", EventId{0x5f0c9e2ab3d47716, 42}},
             Case{"00000000000000ab-007", EventId{0xab, 7}},
             Case{"5F0C9E2AB3D47716-1", EventId{0x5f0c9e2ab3d47716, 1}},
             Case{"ffffffffffffffff-18446744073709551615", EventId{max, max}},
             Case{"ffffffffffffffff-18446744073709551616", std::nullopt}, // beyond any sequence
             Case{"1700000000000000", std::nullopt},                      // a number, as runs were once written
             Case{"7", std::nullopt},
             Case{"", std::nullopt},
             Case{"5f0c9e2ab3d47716-", std::nullopt},
             Case{"5f0c9e2ab3d4771-42", std::nullopt}, // a digit short
             Case{"05f0c9e2ab3d47716-42", std::nullopt},
             Case{"5f0c9e2ab3d47716.42", std::nullopt},
             Case{"5f0c9e2ab3d47716--1", std::nullopt},
             Case{"5f0c9e2ab3d47716-+1", std::nullopt},
             Case{"5f0c9e2ab3d47716-4 ", std::nullopt},
             Case{" 5f0c9e2ab3d4771-4", std::nullopt},
             Case{"5f0c9e2ab3d4771g-4", std::nullopt},
             Case{"-f0c9e2ab3d47716-4", std::nullopt},
         }) {
        EXPECT_EQ(quorvel::ParseLastEventId(c.value), c.id) << c.value;
    }
}

TEST(EventStream, APeerHasAStatusOnlyWithAnIdOfItsRunAndNoOlder)
{
    using quorvel::EventId;
    const EventId status{0xabc, 5};
    struct Case {
        const char* name;
        std::optional<EventId> lastSeen;
        bool has;
    };
    for (const Case& c : {
             Case{"no id", std::nullopt, false},
             Case{"the status", EventId{0xabc, 5}, true},
             Case{"a newer one", EventId{0xabc, 6}, true},
             Case{"an older one", EventId{0xabc, 4}, false},
             Case{"another run, higher", EventId{0xabd, 9999}, false},
             Case{"another run, lower", EventId{0xabb, 5}, false},
         }) {
        // Only within one run do sequences compare: against 5, 6 and 5 count as having it and 4
        // does not, while 9999 of another run says nothing.
        EXPECT_EQ(quorvel::PeerHas(c.lastSeen, status), c.has) << c.name;
    }
    // Statuses made outside the dispatch loop are numbered by no run: nothing names them.
    EXPECT_FALSE(quorvel::PeerHas(EventId{0, 0}, EventId{0, 0}));
}

TEST(EventStream, RunsAreDrawnAtRandom)
{
    const std::uint64_t first = quorvel::DrawRun();
    const std::uint64_t second = quorvel::DrawRun();
    // Zero is kept for statuses that belong to no run, so a drawn run must differ from it.
    EXPECT_NE(first, 0U);
    EXPECT_NE(first, second); // equal once in 2^64 draws
}

} // namespace
