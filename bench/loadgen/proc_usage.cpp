/*
 * Turns the text of /proc files into CPU time and memory figures. ServerProcesses walks the
 * process tree anew at each call, so workers started since the last reading are included, and then
 * sums over the processes found. The CPU figures are running totals: a caller takes two readings
 * and subtracts, as BusiestThreadNs does with two maps from OwnThreadCpuNs.
 */
#include "proc_usage.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <unistd.h>

namespace loadgen {

namespace fs = std::filesystem;

namespace {

// The parent pid from /proc/<pid>/stat; -1 when unreadable. The command name may hold blanks and
// parentheses, so fields are counted after its last ')'.
int ParentOf(const std::string& statText)
{
    std::size_t close = statText.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(statText.substr(close + 1));
    std::string state;
    int parent = -1;
    // The first token after the ')' is the state letter and the second the parent pid. Empty text
    // has returned already, so a process that ended during the scan gets -1, which matches no pid
    // in Pids.
    rest >> state >> parent;
    return parent;
}

// A file that cannot be opened gives an empty string, not an error; the callers take that as "gone
// or not available". The stream is read to its end because /proc files do not report their real
// size.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// user + system ticks from /proc/<pid>/stat (fields 14 and 15), in nanoseconds.
std::uint64_t StatCpuNs(const std::string& statText)
{
    std::size_t close = statText.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(statText.substr(close + 1));
    std::string field;
    std::uint64_t user = 0, system = 0;
    // Counting starts at 3 because pid and command name, fields 1 and 2, lie before the cut.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) user = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) system = std::strtoull(field.c_str(), nullptr, 10);
    }
    static const long ticks = ::sysconf(_SC_CLK_TCK);
    // With 100 ticks a second a tick is 10,000,000 ns, so 3 user and 2 system ticks give
    // 50,000,000.
    return (user + system) * (1'000'000'000ull / static_cast<std::uint64_t>(ticks));
}

// The number after the first occurrence of name, which must include its colon; strtoull skips the
// blanks between and stops at the unit. 0 when the name is absent.
std::uint64_t KiBField(const std::string& text, const std::string& name)
{
    std::size_t at = text.find(name);
    if (at == std::string::npos) return 0;
    return std::strtoull(text.c_str() + at + name.size(), nullptr, 10);
}

} // namespace

std::vector<int> ServerProcesses::Pids() const
{
    std::map<int, int> parents;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        parents[std::atoi(name.c_str())] = ParentOf(ReadText(entry.path() / "stat"));
    }
    std::vector<int> pids;
    for (int root : roots_) {
        // A root that has ended is left out, and its former children are then not found through
        // it.
        if (parents.count(root)) pids.push_back(root);
    }
    // Descendants, level by level.
    for (std::size_t i = 0; i < pids.size(); ++i) {
        // The list grows while it is walked, hence the index instead of an iterator. With root 10,
        // 11 a child of 10 and 12 a child of 11, the passes give 10, then 11, then 12. The find
        // keeps a root that also descends from another root from being added again.
        for (const auto& [pid, parent] : parents) {
            if (parent == pids[i] && std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
        }
    }
    return pids;
}

std::uint64_t ServerProcesses::CpuNs() const
{
    std::uint64_t total = 0;
    for (int pid : Pids()) {
        const fs::path process = fs::path("/proc") / std::to_string(pid);
        std::uint64_t threads = 0;
        bool precise = true;
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(process / "task", ec)) {
            // schedstat: nanoseconds on a CPU, exact, unlike the tick counts of stat.
            std::string schedstat = ReadText(task.path() / "schedstat");
            // One unreadable thread drops the partial sum for the whole process, so that exact and
            // tick-based figures are never mixed within it.
            if (schedstat.empty()) {
                precise = false;
                break;
            }
            threads += std::strtoull(schedstat.c_str(), nullptr, 10);
        }
        // When the task directory cannot be opened, ec is set and stat is tried; for a process
        // that is gone that yields 0.
        total += precise && !ec ? threads : StatCpuNs(ReadText(process / "stat"));
    }
    return total;
}

MemoryUsage ServerProcesses::Memory() const
{
    MemoryUsage usage;
    for (int pid : Pids()) {
        const fs::path process = fs::path("/proc") / std::to_string(pid);
        usage.rssKiB += KiBField(ReadText(process / "status"), "VmRSS:");
        usage.pssKiB += KiBField(ReadText(process / "smaps_rollup"), "Pss:");
    }
    return usage;
}

std::vector<int> PidsNamed(const std::string& prefix)
{
    std::vector<int> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::string comm = ReadText(entry.path() / "comm");
        if (comm.starts_with(prefix)) pids.push_back(std::atoi(name.c_str()));
    }
    return pids;
}

std::map<int, std::uint64_t> OwnThreadCpuNs()
{
    std::map<int, std::uint64_t> threads;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::string schedstat = ReadText(task.path() / "schedstat");
        if (schedstat.empty()) continue;
        threads[std::atoi(task.path().filename().c_str())] = std::strtoull(schedstat.c_str(), nullptr, 10);
    }
    return threads;
}

// A thread absent from before is counted from 0, and a figure that went down gives 0 instead of
// wrapping round. With before {7: 100} and after {7: 250, 8: 90} the result is 150.
std::uint64_t BusiestThreadNs(const std::map<int, std::uint64_t>& before, const std::map<int, std::uint64_t>& after)
{
    std::uint64_t busiest = 0;
    for (const auto& [tid, ns] : after) {
        auto earlier = before.find(tid);
        const std::uint64_t start = earlier == before.end() ? 0 : earlier->second;
        busiest = std::max(busiest, ns > start ? ns - start : 0);
    }
    return busiest;
}

std::uint64_t MachineBusyNs()
{
    std::istringstream stat(ReadText("/proc/stat"));
    std::string label;
    stat >> label; // "cpu": the sum over all CPUs
    std::uint64_t busy = 0, value = 0;
    // Stops after eight fields: the guest times that follow are already contained in user and nice
    // and would count twice.
    for (int field = 0; field < 8 && stat >> value; ++field) {
        if (field != 3 && field != 4) busy += value; // not idle, not iowait
    }
    static const long ticks = ::sysconf(_SC_CLK_TCK);
    return busy * (1'000'000'000ull / static_cast<std::uint64_t>(ticks));
}

} // namespace loadgen
