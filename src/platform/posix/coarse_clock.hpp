#pragma once

#include <chrono>

namespace platform::posix {

// The wall clock as the kernel last updated it (CLOCK_REALTIME_COARSE: a few milliseconds behind at
// most): reading it costs a fraction of a precise reading, for marks taken per message written.
std::chrono::system_clock::time_point CoarseSystemNow();

// The monotonic clock as the kernel last updated it (CLOCK_MONOTONIC_COARSE), on steady_clock's
// timeline and never ahead of it: for deadlines seconds away, computed several times per request.
std::chrono::steady_clock::time_point CoarseSteadyNow();

} // namespace platform::posix
