#pragma once

#include <atomic>
#include <chrono>
#include <limits>

namespace quorvel {

// What the dispatch loop is doing, for a watcher on another thread: waiting for a status, or
// dispatching the one it took at a given time. One relaxed atomic store per status taken.
class DispatchHeartbeat {
public:
    using Clock = std::chrono::steady_clock;

    void Waiting() { busySince_.store(waiting, std::memory_order_relaxed); }
    void Took(Clock::time_point at) { busySince_.store(at.time_since_epoch().count(), std::memory_order_relaxed); }

    // Whether the loop waits for a status, or took the one it dispatches now less than `within` before
    // `now`. A loop stuck inside a broadcast keeps the time it took that status.
    bool Progressing(Clock::time_point now, Clock::duration within) const
    {
        const Clock::rep since = busySince_.load(std::memory_order_relaxed);
        return since == waiting || now - Clock::time_point(Clock::duration(since)) < within;
    }

private:
    static constexpr Clock::rep waiting = std::numeric_limits<Clock::rep>::min();
    std::atomic<Clock::rep> busySince_{waiting};
};

} // namespace quorvel
