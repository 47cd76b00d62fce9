/*
 * Reads the process's own figures from /proc/self and from resource calls. ReadProcessUsage
 * gathers them afresh each time, and a figure that cannot be read keeps its fallback value. The
 * start time is computed once instead, during static initialisation, and ProcessStartTime returns
 * that result.
 */
#include "platform/process_usage.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {

std::int64_t CountOpenDescriptors()
{
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return -1;
    std::int64_t count = 0;
    while (const dirent* entry = ::readdir(directory)) {
        // Skips "." and ".."; the other entries are named by descriptor number.
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(directory);
    return count - 1; // the directory's own descriptor
}

namespace {

std::uint64_t ResidentBytes()
{
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    if (statm == nullptr) return 0;
    unsigned long long size = 0, resident = 0;
    int read = std::fscanf(statm, "%llu %llu", &size, &resident);
    std::fclose(statm);
    // statm counts pages: 2000 resident pages of 4096 bytes give 8192000.
    return read == 2 ? resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

double Seconds(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

// Measured once, early: the wall clock now minus the time the process has run.
const double startTime = [] {
    timespec running{};
    ::clock_gettime(CLOCK_MONOTONIC, &running);
    std::FILE* stat = std::fopen("/proc/self/stat", "re");
    unsigned long long startTicks = 0;
    if (stat != nullptr) {
        // Field 22 (starttime), after the command in parentheses, which may hold blanks.
        char line[1024];
        if (std::fgets(line, sizeof line, stat) != nullptr) {
            const char* after = nullptr;
            // Finds the last ')', since the command may contain one itself: "(a) b)" is passed
            // over whole.
            for (const char* p = line; *p != '\0'; ++p) {
                if (*p == ')') after = p + 1;
            }
            if (after != nullptr) {
                // Skips the 19 fields from 3 to 21 and reads the next one; if the line is too
                // short, startTicks stays 0.
                std::sscanf(after, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                            &startTicks);
            }
        }
        std::fclose(stat);
    }
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Without a start tick, the time of this measurement is used.
    if (startTicks == 0) return now;
    // starttime counts clock ticks since boot; the monotonic clock counts from boot as well.
    const double bootTime = now - (static_cast<double>(running.tv_sec) + running.tv_nsec / 1e9);
    // At 100 ticks a second, startTicks 5000 means 50 seconds after boot.
    return bootTime + static_cast<double>(startTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}();

} // namespace

ProcessUsage ReadProcessUsage()
{
    ProcessUsage usage;
    usage.residentBytes = ResidentBytes();
    usage.openDescriptors = CountOpenDescriptors();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) usage.maxDescriptors = limit.rlim_cur;
    rusage own{};
    if (::getrusage(RUSAGE_SELF, &own) == 0) usage.cpuSeconds = Seconds(own.ru_utime) + Seconds(own.ru_stime);
    return usage;
}

double ProcessStartTime() { return startTime; }

} // namespace platform
