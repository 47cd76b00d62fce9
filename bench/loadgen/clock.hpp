#pragma once

#include <chrono>
#include <cstdint>

namespace loadgen {

// Nanoseconds on the monotonic clock. Producers stamp statuses with it and subscribers read it on
// receipt; both run in one process, so the difference is the delivery latency.
inline std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline std::int64_t SecondsToNs(double seconds) { return static_cast<std::int64_t>(seconds * 1e9); }

} // namespace loadgen
