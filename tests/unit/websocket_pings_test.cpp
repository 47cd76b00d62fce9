/*
 * Checks when a quiet websocket peer is pinged and when it is dropped, first on the schedule alone
 * and then through a running relay. The schedule cases are tables of steps replayed against
 * made-up times, so they need no waiting. The relay case uses real clients that stay silent while
 * the interval is switched on and off, and follows the result from the frames they receive to the
 * metric that counts the drops.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "in_process_service.hpp"
#include "logging/logger.hpp"
#include "platform/websocket/detail/ping_schedule.hpp"
#include "quorvel/relay.hpp"
#include "relay_run.hpp"

namespace {

using platform::websocket::detail::PingSchedule;
using Due = PingSchedule::Due;
using std::chrono::milliseconds;

// One step of a peer's life: at `at` ms after it joined it is heard from, or checked with `interval` ms.
struct Step {
    // Milliseconds after joining, not after the previous step; the steps of a case must be in
    // rising order.
    int at;
    bool heard;
    int interval;
    Due expected;
};

Step Heard(int at) { return {at, true, 0, Due::Nothing}; }
Step Check(int at, int interval, Due expected) { return {at, false, interval, expected}; }

TEST(PingSchedule, QuietPeersArePingedThenDroppedAndTrafficStartsAfresh)
{
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    // A drop needs two things: silence for two intervals and a ping that has been out for one. In
    // the late looks, 2100 is past two intervals of silence but only 200 ms after the ping at
    // 1900, so the drop comes at 2900. With the interval raised to 5000, the ping from 1000 has
    // been out long enough by 6000, yet the silence reaches two intervals only at 10000.
    const std::vector<Case> cases = {
        {"a silent peer is pinged once, then dropped at two intervals",
         {Check(999, 1000, Due::Nothing), Check(1000, 1000, Due::Ping), Check(1500, 1000, Due::Nothing),
          Check(1999, 1000, Due::Nothing), Check(2000, 1000, Due::Drop)}},
        {"late looks: the ping must have been out for an interval before the drop",
         {Check(1900, 1000, Due::Ping), Check(2100, 1000, Due::Nothing), Check(2900, 1000, Due::Drop)}},
        {"an answer (any frame) puts the peer back to the start",
         {Check(1000, 1000, Due::Ping), Heard(1200), Check(2100, 1000, Due::Nothing), Check(2200, 1000, Due::Ping),
          Check(3200, 1000, Due::Drop)}},
        {"a peer that keeps talking is never pinged",
         {Heard(700), Check(1400, 1000, Due::Nothing), Heard(1600), Check(2500, 1000, Due::Nothing), Heard(2550),
          Check(3500, 1000, Due::Nothing)}},
        {"interval 0 is off, and forgets the ping that was out",
         {Check(1000, 1000, Due::Ping), Check(5000, 0, Due::Nothing), Check(5001, 1000, Due::Ping),
          Check(6001, 1000, Due::Drop)}},
        {"an interval made shorter still gives the pinged peer a whole one to answer",
         {Check(30000, 30000, Due::Ping), Check(30500, 1000, Due::Nothing), Check(30999, 1000, Due::Nothing),
          Check(31000, 1000, Due::Drop)}},
        {"an interval made longer lets a pinged peer wait for the longer one",
         {Check(1000, 1000, Due::Ping), Check(2000, 5000, Due::Nothing), Check(9999, 5000, Due::Nothing),
          Check(10000, 5000, Due::Drop)}},
    };
    const auto joined = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PingSchedule schedule(joined);
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.at);
            if (step.heard) {
                schedule.Heard(joined + milliseconds(step.at));
            } else {
                // Check changes the schedule as well as reading it: once it answers Ping, that
                // ping counts as out from this moment, so each step depends on the ones before it.
                EXPECT_EQ(schedule.Check(joined + milliseconds(step.at), milliseconds(step.interval)), step.expected);
            }
        }
    }
}

// The interval is changed while the relay runs (as a reload would): turned on, every shard pings its
// quiet subscribers at once and drops them when they stay silent; turned off, nobody is pinged.
class WebsocketPingInterval : public ::testing::Test {
protected:
    // The logger is shared by the whole process, so TearDown puts the threshold back for the tests
    // that follow.
    void SetUp() override { logging::Logger::Instance().SetThreshold(logging::Severity::Fatal); }
    void TearDown() override { logging::Logger::Instance().SetThreshold(logging::Severity::Info); }
};

TEST_F(WebsocketPingInterval, ChangedWhileRunningCountsAtOnceOnEveryShard)
{
    using namespace std::chrono_literals;
    using test_support::BlockingWebsocketClient;
    quorvel::RelaySettings settings;
    settings.websocketPingInterval = 0s;
    settings.ioThreads = 2; // a joiner goes to the shard with the fewest: one on each thread
    relay_test::RelayRun run(settings);
    std::vector<std::unique_ptr<BlockingWebsocketClient>> quiet;
    for (int i = 0; i < 2; ++i) {
        quiet.push_back(std::make_unique<BlockingWebsocketClient>(run.Port()));
        ASSERT_TRUE(quiet.back()->HandshakeOk());
    }
    for (auto& client : quiet) EXPECT_EQ(client->ReadMessage(500ms), std::nullopt); // off: no ping

    // The first client has been silent for about a second by now, well over two of these
    // intervals, and must still get a ping and time to answer before it is dropped.
    run.Relay().SetWebsocketPingInterval(200ms);
    // A close frame's payload starts with its code, high byte first: 3 * 256 + 233 = 1001.
    // ReadMessage hands that payload back like a message.
    const std::string pingTimeout = std::string("\x03\xe9") + "ping timeout"; // close 1001
    for (auto& client : quiet) {
        EXPECT_EQ(client->ReadMessage(5s), std::optional<std::string>("")); // the ping, empty
        EXPECT_EQ(client->ReadMessage(5s), pingTimeout);
    }
    // Counted once the connection has closed, just after the close frame went out.
    const auto counted = [&] {
        // The value must be 2, one drop from each io thread's shard added up in a single sample.
        return run.Relay().Metrics().Scrape().find(
                   R"(quorvel_websocket_subscribers_dropped_total{reason="ping_timeout"} 2)") != std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!counted() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(counted());

    BlockingWebsocketClient late(run.Port());
    ASSERT_TRUE(late.HandshakeOk());
    run.Relay().SetWebsocketPingInterval(0s);
    // One second spans five of the old 200 ms intervals; a ping would come back as an empty
    // string, not as nullopt.
    EXPECT_EQ(late.ReadMessage(1s), std::nullopt);
}

} // namespace
