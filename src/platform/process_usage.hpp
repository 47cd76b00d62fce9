#pragma once

#include <cstdint>

namespace platform {

// The process's own figures, as a monitoring system asks for them.
struct ProcessUsage {
    std::uint64_t residentBytes = 0;
    std::int64_t openDescriptors = -1; // -1: could not be counted (no descriptor left)
    std::uint64_t maxDescriptors = 0;  // the soft limit
    double cpuSeconds = 0;             // user and system time
};

ProcessUsage ReadProcessUsage();

// Descriptors open now; -1 when they cannot be counted (no descriptor left to open /proc/self/fd).
std::int64_t CountOpenDescriptors();

// When the process started, in seconds since the Unix epoch.
double ProcessStartTime();

} // namespace platform
