/*
 * Turns the time since the peer was last heard into the step now due.
 */
#include "platform/websocket/detail/ping_schedule.hpp"

namespace platform::websocket::detail {

PingSchedule::Due PingSchedule::Check(Clock::time_point now, Clock::duration interval)
{
    if (interval <= Clock::duration::zero()) {
        pingedAt_.reset();
        return Due::Nothing;
    }
    const Clock::duration quiet = now - lastHeard_;
    if (!pingedAt_) {
        if (quiet < interval) return Due::Nothing;
        pingedAt_ = now;
        return Due::Ping;
    }
    // With a 30 s interval, a ping sent after 50 s of quiet allows the drop from 80 s, not 60 s.
    if (quiet >= 2 * interval && now - *pingedAt_ >= interval) return Due::Drop;
    return Due::Nothing;
}

} // namespace platform::websocket::detail
