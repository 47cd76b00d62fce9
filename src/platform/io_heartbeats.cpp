/*
 * Numbers the probes by round, so one counter per executor, shared with its posted handlers, tells
 * a current answer from a stale one.
 */
#include "platform/io_heartbeats.hpp"

#include <boost/asio/post.hpp>

namespace platform {

IoHeartbeats::IoHeartbeats(std::vector<boost::asio::any_io_executor> executors)
{
    for (auto& executor : executors)
        beats_.push_back(Beat{std::move(executor), std::make_shared<std::atomic<std::uint64_t>>(0)});
}

std::optional<std::size_t> IoHeartbeats::SilentThenProbe()
{
    std::optional<std::size_t> silent;
    for (std::size_t i = 0; i < beats_.size() && !silent; ++i) {
        if (beats_[i].answered->load(std::memory_order_relaxed) != round_) silent = i;
    }
    // Raised only after the check: the second call compares with 1, the round the first call
    // posted, so a counter still at 0 means silent.
    ++round_;
    for (auto& beat : beats_) {
        boost::asio::post(beat.executor, [answered = beat.answered, round = round_] {
            answered->store(round, std::memory_order_relaxed);
        });
    }
    return silent;
}

} // namespace platform
