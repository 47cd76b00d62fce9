#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/websocket/detail/ping_schedule.hpp"

namespace {

using platform::websocket::detail::PingSchedule;
using Due = PingSchedule::Due;
using std::chrono::milliseconds;

// One step of a peer's life: at `at` ms after it joined it is heard from, or checked with `interval` ms.
struct Step {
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
                EXPECT_EQ(schedule.Check(joined + milliseconds(step.at), milliseconds(step.interval)), step.expected);
            }
        }
    }
}

} // namespace
