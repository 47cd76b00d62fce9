#pragma once

#include <chrono>

namespace platform::posix {

// The wall clock as the kernel last updated it (CLOCK_REALTIME_COARSE: a few milliseconds behind at
// most): reading it costs a fraction of a precise reading, for marks taken per message written.
std::chrono::system_clock::time_point CoarseSystemNow();

} // namespace platform::posix
