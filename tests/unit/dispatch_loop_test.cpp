/*
 * Drives the status dispatch loop and the status document decoder with in-memory fakes and
 * compares what comes out. The loop tests share one shape: an io_context, a bounded queue, a stop
 * channel and recording broadcasters, with messageHandler spawned beside a coroutine that watches
 * progress and closes the stop channel. Everything runs on the thread that calls io.run(), so the
 * recorders need no locks, and their records are read only after run() returns. The last test
 * needs no loop and checks directly how a parsed body is classified, re-serialised or refused.
 */
#include <algorithm>
#include <chrono>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/json/parse.hpp"
#include "quorvel/dispatch_loop.hpp"
#include "quorvel/status_document.hpp"

namespace {

// A status document as the intake queues it.
quorvel::QueuedStatus Queued(std::string_view body, std::string pushVia = {})
{
    // Canonical order shows in the results: the first body of the dispatch test lists b before a,
    // and its payload is expected with a before b.
    auto document = platform::json::Parse(body, platform::json::MemberOrder::Canonical);
    EXPECT_TRUE(document.ok()) << body;
    // EXPECT does not stop the helper, so a body that fails to parse goes on as a default Value
    // and the helper still has something to return.
    auto decoded = quorvel::DecodeStatusDocument(document.ok() ? *document : platform::json::Value());
    EXPECT_TRUE(decoded.ok()) << body;
    // decoded.ok() is true for a body such as null as well; it then holds a kind other than
    // Object, and it is left to the loop to drop it.
    return quorvel::QueuedStatus(decoded.ok() ? std::move(decoded).value() : quorvel::DecodedStatus{},
                                 std::move(pushVia));
}

// A status document whose payload is numbered n.
quorvel::QueuedStatus Numbered(int n) { return Queued(R"({"MivoStatus":{"n":)" + std::to_string(n) + "}}"); }

// Several instances append to one calls list, so the list shows the order of calls across
// broadcasters, while payloads stays separate for each instance.
class RecordingBroadcaster : public quorvel::Broadcaster {
public:
    // calls is kept by reference and must outlive the broadcaster.
    RecordingBroadcaster(std::string name, std::vector<std::string>& calls) : name_(std::move(name)), calls_(calls) {}

    boost::asio::awaitable<void> Broadcast(quorvel::SharedStatusPayload payload) override
    {
        calls_.push_back(name_ + " " + std::string(payload->Json()));
        payloads.push_back(payload);
        // The only coroutine keyword in the body; without it the function would not be a coroutine
        // and could not return an awaitable this way.
        co_return;
    }

    std::vector<quorvel::SharedStatusPayload> payloads;

private:
    std::string name_;
    std::vector<std::string>& calls_;
};

// Three of the seven bodies, the first, sixth and seventh, hold an object under the exact key
// MivoStatus. With the closing body that makes four payloads for each broadcaster and eight calls.
TEST(MessageHandler, DispatchesEachObjectToEveryBroadcasterInOrder)
{
    // io is declared first so that it is destroyed last, after the queue and the stop channel that
    // are built on it.
    boost::asio::io_context io;
    quorvel::StatusQueue queue(io, quorvel::statusQueueCapacity);
    quorvel::StopChannel stop(io, 0);
    std::vector<std::string> calls;
    RecordingBroadcaster classic("classic", calls), websocket("websocket", calls);

    // What the intake takes in but holds no object to relay is dropped here; documents that cannot be
    // decoded never reach the queue (see StatusDocument below).
    const std::vector<std::string> bodies{
        R"({"MivoStatus":{"b":1.50,"a":[true,null,"x"]}})",
        R"(null)",
        R"({"mivostatus":{"a":1}})",
        R"({"MivoStatus":"text"})",
        R"({"MivoStatus":[{"a":1}]})",
        R"({"MivoStatus":{"a":1},"MivoStatus":{"b":2}})",
        R"({"other":1,"MivoStatus":{}})",
    };
    // The order of this list is the order of calls checked below. Since websocket comes last, its
    // fourth payload means classic has had its fourth too.
    boost::asio::co_spawn(io, quorvel::messageHandler(stop, queue, {&classic, &websocket}), boost::asio::detached);
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            for (const auto& body : bodies) {
                // Awaiting each send keeps the bodies in order and waits for room if the queue is
                // full.
                co_await queue.async_send({}, Queued(body), boost::asio::use_awaitable);
            }
            // A last body marks the end; closing stop then ends the loop.
            co_await queue.async_send({}, Queued(R"({"MivoStatus":{"end":1}})"), boost::asio::use_awaitable);
            while (websocket.payloads.size() < 4) co_await boost::asio::post(io, boost::asio::use_awaitable);
            stop.close();
        },
        boost::asio::detached);
    io.run();

    // Beyond the order of calls, this pins the payload text: 1.50 is written as 1.5, the later of
    // two equal keys wins, and an empty object is still relayed.
    EXPECT_EQ(calls, (std::vector<std::string>{R"(classic {"a":[true,null,"x"],"b":1.5})",
                                               R"(websocket {"a":[true,null,"x"],"b":1.5})", R"(classic {"b":2})",
                                               R"(websocket {"b":2})", R"(classic {})", R"(websocket {})",
                                               R"(classic {"end":1})", R"(websocket {"end":1})"}));
    // Both broadcasters share each decoded payload.
    for (std::size_t i = 0; i < classic.payloads.size(); ++i) EXPECT_EQ(classic.payloads[i], websocket.payloads[i]);
}

// Records the statuses it is given and where the loop opens and closes each batch.
class PacedBroadcaster : public quorvel::Broadcaster {
public:
    boost::asio::awaitable<void> Broadcast(quorvel::SharedStatusPayload payload) override
    {
        events.emplace_back(payload->Json());
        co_return;
    }
    void OpenBatch() override { events.emplace_back("open"); }
    void CloseBatch() override { events.emplace_back("close"); }

    std::vector<std::string> events;
};

// The statuses that wait in the queue together are handed over in one batch, of at most
// maxStatusesPerBatch; the batch closes as soon as the queue runs empty, so that nothing is held for a
// status that has not come.
TEST(MessageHandler, HandsOverEachRunOfWaitingStatusesAsOneBatch)
{
    // The expected events and the counts 14 and 17 below are worked out for batches of eight.
    static_assert(quorvel::maxStatusesPerBatch == 8);
    boost::asio::io_context io;
    quorvel::StatusQueue queue(io, quorvel::statusQueueCapacity);
    quorvel::StopChannel stop(io, 0);
    PacedBroadcaster broadcaster;
    for (int i = 1; i <= 10; ++i) {
        // Sent before io runs, so all ten statuses are already waiting when the loop takes its
        // first one.
        ASSERT_TRUE(queue.try_send(boost::system::error_code{}, Numbered(i)));
    }
    boost::asio::co_spawn(io, quorvel::messageHandler(stop, queue, {&broadcaster}), boost::asio::detached);
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            // Bounded, so that a loop that never closes its batch fails the test instead of hanging it.
            auto reach = [&](std::size_t count) -> boost::asio::awaitable<void> {
                for (int turn = 0; turn < 100000 && broadcaster.events.size() < count; ++turn) {
                    // Posting and awaiting puts this coroutine behind the work already queued,
                    // which gives the loop its turn.
                    co_await boost::asio::post(io, boost::asio::use_awaitable);
                }
            };
            // 14 events are open, eight statuses, close, then open, two statuses, close. Waiting
            // for the second close ensures that status 11 meets an empty queue and cannot join
            // that batch.
            co_await reach(14);
            queue.try_send(boost::system::error_code{}, Numbered(11));
            // Three more events: open, status 11 and close.
            co_await reach(17);
            stop.close();
        },
        boost::asio::detached);
    io.run();

    std::vector<std::string> expected{"open"};
    for (int i = 1; i <= 8; ++i) expected.push_back(R"({"n":)" + std::to_string(i) + "}");
    expected.insert(expected.end(),
                    {"close", "open", R"({"n":9})", R"({"n":10})", "close", "open", R"({"n":11})", "close"});
    EXPECT_EQ(broadcaster.events, expected);
}

// Records the statuses like PacedBroadcaster, taking the given time over each as a large fan-out would.
class SlowBroadcaster : public PacedBroadcaster {
public:
    explicit SlowBroadcaster(std::chrono::milliseconds cost) : cost_(cost) {}
    void OpenBatch() override {} // only statuses and other work are recorded here
    void CloseBatch() override {}
    boost::asio::awaitable<void> Broadcast(quorvel::SharedStatusPayload payload) override
    {
        // Blocks the io thread itself instead of awaiting a timer, so no other handler can run
        // during a broadcast and other work gets in only when the loop gives way.
        std::this_thread::sleep_for(cost_);
        // The qualified call runs the base version, which records the status; an unqualified one
        // would call this override again.
        co_await PacedBroadcaster::Broadcast(std::move(payload));
    }

private:
    std::chrono::milliseconds cost_;
};

// Producers that wait for room refill the queue as fast as the loop takes from it, without running;
// the rest of the io thread's work must still get its turn while they do: after a queue's worth of
// quick statuses, or after a status that took long.
TEST(MessageHandler, LetsOtherWorkRunBetweenWaitingStatuses)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds cost; // of each broadcast
        // Upper limit on the statuses recorded ahead of the other work.
        std::size_t statusesBeforeOtherWork;
    };
    // In the slow case one broadcast alone outlasts longestDispatchTurn by a millisecond, so the
    // loop must give way after a single status.
    for (const Case& c : {Case{"quick statuses", std::chrono::milliseconds(0), quorvel::statusQueueCapacity},
                          Case{"slow statuses", quorvel::longestDispatchTurn + std::chrono::milliseconds(1), 1}}) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        quorvel::StatusQueue queue(io, quorvel::statusQueueCapacity);
        quorvel::StopChannel stop(io, 0);
        SlowBroadcaster broadcaster(c.cost);
        constexpr int waitingProducers = 15;
        // The total exceeds the quick limit by 15, so a loop that drained everything before giving
        // way would be caught.
        const int total = static_cast<int>(quorvel::statusQueueCapacity) + waitingProducers;
        int n = 1;
        for (; n <= static_cast<int>(quorvel::statusQueueCapacity); ++n) {
            ASSERT_TRUE(queue.try_send(boost::system::error_code{}, Numbered(n)));
        }
        for (; n <= total; ++n) {
            boost::asio::co_spawn(
                io,
                [&queue, body = Numbered(n)]() mutable -> boost::asio::awaitable<void> {
                    co_await queue.async_send({}, std::move(body), boost::asio::use_awaitable);
                },
                boost::asio::detached);
        }
        boost::asio::co_spawn(io, quorvel::messageHandler(stop, queue, {&broadcaster}), boost::asio::detached);
        // Posted after the producers and the loop were spawned, so it stands behind their start
        // and runs only once the loop gives way.
        boost::asio::post(io, [&] { broadcaster.events.emplace_back("other work"); });
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                for (int turn = 0; turn < 100000 && broadcaster.events.size() < static_cast<std::size_t>(total) + 2;
                     ++turn) {
                    co_await boost::asio::post(io, boost::asio::use_awaitable);
                }
                stop.close();
            },
            boost::asio::detached);
        io.run();

        std::vector<std::string> statuses;
        // Starts past the end, so if the other work never ran, the index equals the number of
        // statuses and fails the limit below.
        std::size_t otherAt = broadcaster.events.size();
        for (std::size_t i = 0; i < broadcaster.events.size(); ++i) {
            const std::string& event = broadcaster.events[i];
            if (event == "other work") otherAt = std::min(otherAt, i);
            if (event.starts_with("{")) statuses.push_back(event);
        }
        // Must hold before the next loop indexes statuses up to total.
        ASSERT_EQ(statuses.size(), static_cast<std::size_t>(total));
        for (int i = 0; i < total; ++i) EXPECT_EQ(statuses[i], R"({"n":)" + std::to_string(i + 1) + "}");
        // Batch events are not recorded here, so the index of the other work is the number of
        // statuses dispatched before it.
        EXPECT_LE(otherAt, c.statusesBeforeOtherWork) << "statuses dispatched before the other work ran";
    }
}

// Fails the way an exhausted allocator would, for one status.
class FailingOnceBroadcaster : public quorvel::Broadcaster {
public:
    boost::asio::awaitable<void> Broadcast(quorvel::SharedStatusPayload payload) override
    {
        if (!failed) {
            failed = true;
            // Thrown inside the coroutine, so it surfaces where the returned awaitable is awaited.
            // The flag is set first, so the next status gets through.
            throw std::bad_alloc();
        }
        received.push_back(std::string(payload->Json()) + " via " + std::string(payload->PushVia()));
        co_return;
    }
    bool failed = false;
    std::vector<std::string> received;
};

TEST(MessageHandler, AFailedStatusIsDroppedAndTheLoopGoesOn)
{
    boost::asio::io_context io;
    quorvel::StatusQueue queue(io, quorvel::statusQueueCapacity);
    quorvel::StopChannel stop(io, 0);
    FailingOnceBroadcaster broadcaster;
    bool ended = false;
    // A completion handler replaces detached here so that the test sees how the loop ended:
    // normally, with no exception carried out of it.
    boost::asio::co_spawn(io, quorvel::messageHandler(stop, queue, {&broadcaster}), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        ended = true;
    });
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            co_await queue.async_send({}, Queued(R"({"MivoStatus":{"n":1}})", "1.1 a"), boost::asio::use_awaitable);
            co_await queue.async_send({}, Queued(R"({"MivoStatus":{"n":2}})", "1.1 a, 1.1 b"),
                                      boost::asio::use_awaitable);
            while (broadcaster.received.empty()) co_await boost::asio::post(io, boost::asio::use_awaitable);
            stop.close();
        },
        boost::asio::detached);
    io.run();
    EXPECT_TRUE(ended);
    // Only the second status arrives, with its own pushVia text; the first is neither retried nor
    // recorded.
    EXPECT_EQ(broadcaster.received, std::vector<std::string>{R"({"n":2} via 1.1 a, 1.1 b)"});
}

TEST(StatusDocument, WhatABodyHoldsUnderMivoStatus)
{
    using Kind = quorvel::DecodedStatus::Kind;
    // kind is checked for each case, json only where kind is Object.
    struct Case {
        const char* body;
        Kind kind;
        const char* json; // payload, or the error text when kind is not reached
    };
    auto decode = [](std::string_view body) {
        auto document = platform::json::Parse(body, platform::json::MemberOrder::Canonical);
        EXPECT_TRUE(document.ok()) << body;
        return quorvel::DecodeStatusDocument(document.ok() ? *document : platform::json::Value());
    };
    for (const Case& c : {
             Case{R"({"MivoStatus":{"n":12345678901234567890,"s":"<\u2028>"}})", Kind::Object,
                  R"({"n":12345678901234567000,"s":"\u003c\u2028\u003e"})"},
             Case{"{\"MivoStatus\":{\"k\":\"\xff\",\"\\ud800\":1e-400}}", Kind::Object,
                  "{\"k\":\"\xEF\xBF\xBD\",\"\xEF\xBF\xBD\":0}"},
             Case{R"({"MivoStatus":{}})", Kind::Object, "{}"},
             Case{"null", Kind::Missing, ""},
             Case{R"({"MivoStatus":null})", Kind::NotObject, ""},
             Case{R"({"MivoStatus":[]})", Kind::NotObject, ""},
         }) {
        auto decoded = decode(c.body);
        // Stops here on an error, because the lines below read the decoded value.
        ASSERT_TRUE(decoded.ok()) << c.body << ": " << decoded.error().Text();
        EXPECT_EQ(decoded->kind, c.kind) << c.body;
        if (c.kind == Kind::Object) {
            EXPECT_EQ(decoded->payloadJson, c.json) << c.body;
        }
    }
    // A top-level value that is neither an object nor null is an error, not a kind, and the
    // message names the JSON type found.
    for (const auto& [body, kind] : std::vector<std::pair<std::string_view, std::string_view>>{
             {"[1]", "array"}, {"\"x\"", "string"}, {"3", "number"}, {"true", "bool"}}) {
        auto decoded = decode(body);
        ASSERT_FALSE(decoded.ok()) << body;
        EXPECT_EQ(decoded.error().Text(), "cannot decode " + std::string(kind) + " into a status document");
    }
}

} // namespace
