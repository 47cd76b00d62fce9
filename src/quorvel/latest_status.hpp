#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "quorvel/status_payload.hpp"

namespace quorvel {

// A joining subscriber gets the latest status when it is at most this old (exactly this old included).
inline constexpr auto initialPayloadMaxAge = std::chrono::seconds(300);

// Monotonic clock for the age of the latest status; a test seam.
using StatusClock = std::function<std::chrono::steady_clock::time_point()>;
inline StatusClock SteadyClock()
{
    return [] { return std::chrono::steady_clock::now(); };
}

// The latest status a subscriber set has sent, with the time it was sent, for subscribers that join
// later. Not synchronised: its owner uses it from one thread, the one that also sends each status and
// lists each joiner, so that storing a status and sending it are one step for joiners.
class LatestStatus {
public:
    explicit LatestStatus(StatusClock now = SteadyClock()) : now_(std::move(now)) {}

    void Store(SharedStatusPayload payload)
    {
        payload_ = std::move(payload);
        storedAt_ = now_();
    }

    // The stored status while it is fresh enough for a joiner; none before the first one.
    SharedStatusPayload Fresh() const
    {
        if (!storedAt_ || now_() - *storedAt_ > initialPayloadMaxAge) return nullptr;
        return payload_;
    }

private:
    StatusClock now_;
    SharedStatusPayload payload_;
    std::optional<std::chrono::steady_clock::time_point> storedAt_; // none: nothing counts as fresh
};

} // namespace quorvel
