#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace loadgen {

struct MemoryUsage {
    std::uint64_t rssKiB = 0; // summed over the processes (shared pages count once per process)
    std::uint64_t pssKiB = 0; // proportional share: shared pages split between the processes
};

// A server under test: the given processes and all their descendants (an nginx master's workers),
// read from /proc each time.
class ServerProcesses {
public:
    explicit ServerProcesses(std::vector<int> roots) : roots_(std::move(roots)) {}

    bool Empty() const { return roots_.empty(); }
    std::vector<int> Pids() const;
    // CPU time of every thread of every process (user and system), in nanoseconds.
    std::uint64_t CpuNs() const;
    MemoryUsage Memory() const;

private:
    std::vector<int> roots_;
};

// Processes whose command name starts with prefix (the kernel's ksoftirqd threads, which take over
// network receive work under load and are then charged for it instead of the sender).
std::vector<int> PidsNamed(const std::string& prefix);

// CPU time of each thread of this process (by thread id), in nanoseconds: the generator's own
// figures, to tell whether one of its threads was the limit of a run.
std::map<int, std::uint64_t> OwnThreadCpuNs();

// The largest CPU time any one thread spent between two readings of OwnThreadCpuNs.
std::uint64_t BusiestThreadNs(const std::map<int, std::uint64_t>& before, const std::map<int, std::uint64_t>& after);

// CPU time spent by the whole machine (every state but idle and iowait), in nanoseconds.
std::uint64_t MachineBusyNs();

} // namespace loadgen
