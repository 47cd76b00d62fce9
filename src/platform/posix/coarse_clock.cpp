#include "platform/posix/coarse_clock.hpp"

#include <ctime>

namespace platform::posix {

namespace {

// The kernel's last update of clockId on Clock's timeline; Clock's precise reading where it has none.
template <class Clock>
typename Clock::time_point CoarseNow(clockid_t clockId)
{
    timespec now{};
    if (::clock_gettime(clockId, &now) != 0) return Clock::now();
    return typename Clock::time_point(std::chrono::duration_cast<typename Clock::duration>(
        std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

} // namespace

std::chrono::system_clock::time_point CoarseSystemNow()
{
    return CoarseNow<std::chrono::system_clock>(CLOCK_REALTIME_COARSE);
}

std::chrono::steady_clock::time_point CoarseSteadyNow()
{
    return CoarseNow<std::chrono::steady_clock>(CLOCK_MONOTONIC_COARSE);
}

} // namespace platform::posix
