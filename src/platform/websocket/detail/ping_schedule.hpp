#pragma once

#include <chrono>
#include <optional>

namespace platform::websocket::detail {

// When a websocket peer that has gone quiet is pinged and when it is given up. Anything the peer sends
// (a pong or any other frame) is traffic. A peer quiet for an interval is pinged once; one quiet for two
// intervals whose ping has been out for at least one is dropped. The second condition gives a peer a
// whole interval to answer even when the interval is made shorter while it is quiet.
class PingSchedule {
public:
    using Clock = std::chrono::steady_clock;
    enum class Due { Nothing, Ping, Drop };

    explicit PingSchedule(Clock::time_point now) : lastHeard_(now) {}

    // The peer sent something.
    void Heard(Clock::time_point now)
    {
        lastHeard_ = now;
        pingedAt_.reset();
    }
    // What is due now; a ping asked for counts as sent from now on. An interval of zero (or less) means
    // pings are off: nothing is ever due, and a ping out is forgotten.
    Due Check(Clock::time_point now, Clock::duration interval);

private:
    Clock::time_point lastHeard_;
    std::optional<Clock::time_point> pingedAt_; // the ping out since the peer was last heard
};

} // namespace platform::websocket::detail
