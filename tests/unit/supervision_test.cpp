/*
 * Jams an io thread and then the dispatch loop on purpose, and checks that each kind of heartbeat
 * tells a stuck one from an idle one. The thread case runs in real time: a look posts probes that
 * a later look judges, so it sleeps between looks. The dispatch case steps its io_context by hand
 * and passes in the moment to judge by, so an hour's hang costs no waiting.
 */
#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "platform/io_heartbeats.hpp"
#include "platform/io_threads.hpp"
#include "platform/json/parse.hpp"
#include "quorvel/dispatch_heartbeat.hpp"
#include "quorvel/dispatch_loop.hpp"
#include "quorvel/dispatch_stall_for_test.hpp"
#include "quorvel/status_document.hpp"

namespace {

using namespace std::chrono_literals;

// Long enough for an idle io thread to run a posted probe on a loaded machine.
constexpr auto probeAnswerTime = 500ms;

TEST(IoHeartbeats, AThreadStuckInAHandlerIsSilentUntilItRunsAgain)
{
    platform::IoThreads threads(3);
    platform::IoHeartbeats heartbeats(threads.Executors());
    EXPECT_EQ(heartbeats.SilentThenProbe(), std::nullopt);
    std::this_thread::sleep_for(probeAnswerTime);
    EXPECT_EQ(heartbeats.SilentThenProbe(), std::nullopt);

    std::promise<void> release;
    boost::asio::post(threads.Executors()[1], [hold = release.get_future().share()] { hold.wait(); });
    std::this_thread::sleep_for(probeAnswerTime);
    // This look also posts the probe that thread 1 cannot reach, so its silence shows only at the
    // next look.
    EXPECT_EQ(heartbeats.SilentThenProbe(), std::nullopt) << "it ran the probe posted before the handler";
    std::this_thread::sleep_for(probeAnswerTime);
    EXPECT_EQ(heartbeats.SilentThenProbe(), 1u);
    std::this_thread::sleep_for(probeAnswerTime);
    EXPECT_EQ(heartbeats.SilentThenProbe(), 1u) << "still stuck, probes queue behind the handler";

    release.set_value();
    std::this_thread::sleep_for(probeAnswerTime);
    EXPECT_EQ(heartbeats.SilentThenProbe(), std::nullopt) << "it ran the queued probes, the latest too";
}

// A body that does not parse or decode becomes a default status instead of an error, so a typo in
// a test's JSON shows only in what the loop then does.
quorvel::QueuedStatus Queued(std::string_view body)
{
    auto document = platform::json::Parse(body, platform::json::MemberOrder::Canonical);
    auto decoded = quorvel::DecodeStatusDocument(document.ok() ? *document : platform::json::Value());
    return quorvel::QueuedStatus(decoded.ok() ? std::move(decoded).value() : quorvel::DecodedStatus{}, {});
}

TEST(DispatchHeartbeat, ALoopHeldInsideABroadcastStopsProgressingOnceItsStatusIsOld)
{
    boost::asio::io_context io;
    quorvel::StatusQueue queue(io, quorvel::statusQueueCapacity);
    quorvel::StopChannel stop(io, 0);
    quorvel::DispatchStallForTest stall("hang");
    quorvel::DispatchHeartbeat heartbeat;
    boost::asio::co_spawn(io, quorvel::messageHandler(stop, queue, {&stall}, nullptr, &heartbeat),
                          boost::asio::detached);
    // Far beyond the 1s limit: a status still held counts as old, while a loop waiting for its
    // next one must pass however late the look is.
    auto later = [] { return std::chrono::steady_clock::now() + 1h; };

    io.poll();
    EXPECT_TRUE(heartbeat.Progressing(later(), 1s)) << "waiting for a status";
    ASSERT_TRUE(queue.try_send(boost::system::error_code(), Queued(R"({"MivoStatus":{"a":1}})")));
    io.poll();
    EXPECT_TRUE(heartbeat.Progressing(later(), 1s)) << "dispatched it and waits again";

    ASSERT_TRUE(queue.try_send(boost::system::error_code(), Queued(R"({"MivoStatus":{"a":"hang"}})")));
    // Returns although the broadcast is held, because the coroutine is suspended and does not
    // block the thread.
    io.poll();
    EXPECT_TRUE(heartbeat.Progressing(std::chrono::steady_clock::now(), 1s)) << "took it just now";
    EXPECT_FALSE(heartbeat.Progressing(later(), 1s)) << "held inside its broadcast ever since";
}

} // namespace
