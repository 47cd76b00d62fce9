#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "chainmonitoring/stats.hpp"
#include "chainmonitoring/variable.hpp"
#include "platform/error.hpp"

namespace chainmonitoring {

inline const platform::Error ErrSpoolDirectoryMissing = platform::Error::New("spool directory doesn't exist");
inline const platform::Error ErrOpenSpoolFile = platform::Error::New("failed to open spool file");
inline const platform::Error ErrWriteVariableLine = platform::Error::New("failed to write variable line to spoolfile");
inline const platform::Error ErrWriteStatsLine = platform::Error::New("failed to write stats line to spoolfile");

// Rewrites the two spool files a local monitoring agent picks up: "<service>.txt", a generic metrics
// section that always carries the time of its last write, and "<service>_stats.txt", a statistics
// section. Settings are made before Start; Start then runs the write cycles on the calling thread.
class ChainMonitoring {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // The process-wide writer, made on the first call from whichever thread; it is never destroyed, so a
    // writer thread still running at process exit never sees it torn down.
    static ChainMonitoring& GetInstance();

    // A writer of its own, with the initial settings; the service uses GetInstance, tests use this.
    ChainMonitoring();
    ChainMonitoring(const ChainMonitoring&) = delete;
    ChainMonitoring& operator=(const ChainMonitoring&) = delete;

    // Refuses only a path that does not exist (the empty path included) and keeps the directory it had;
    // any other path is stored, even one whose lookup failed for another reason.
    platform::Error SetSpoolDirectory(const std::string& directory);
    void SetServiceName(std::string name);
    void SetApplicationName(std::string name);

    std::string GetSpoolDir() const;
    std::string GetSpoolFile() const;
    std::string GetStatsSpoolFile() const;

    // Lines written by every later cycle, in the order added.
    void AddVariable(std::shared_ptr<const Variable> variable);
    void AddStats(std::shared_ptr<const Stats> stats);

    // Writes one cycle at once, then one more each time a wait of interval has passed since the last
    // cycle ended (no wait when interval is zero or less); a failed cycle is logged and the next one
    // comes as usual. Returns true once Stop has been called: a waiting Start wakes at once, a cycle in
    // progress is completed first.
    bool Start(std::chrono::nanoseconds interval);
    // Permanent: a later Start writes its first cycle and returns.
    void Stop();

    // Cycles of Start so far, by result.
    struct CycleCounts {
        std::uint64_t ok = 0;
        std::uint64_t failed = 0;
    };
    CycleCounts Cycles() const;

    // One write cycle. A failed write of a line only leaves that line out; what fails the cycle is a spool
    // or temporary file that cannot be opened or a rename, and then no temporary file is left behind.
    // failedPath, when given, is set to what a failed cycle could not open or rename onto: the stats
    // file, the main file, or the temporary directory.
    platform::Error serialize(std::string* failedPath = nullptr);

    // "<application name padded to 8> <variable's text>\n".
    platform::Error writeLine(int file, const Variable& variable) const;
    // text and "\n".
    static platform::Error writeStatsLine(int file, std::string_view text);
    // "2023-04-05 T11:46:40+02:00 <stats' text>": RFC 3339 in the local zone, a blank before its T.
    static std::string generateStatsLine(std::chrono::system_clock::time_point time, const Stats& stats);

    // Test seams. The clock gives every time a cycle writes (nullptr: the system clock). The temporary
    // directory is where the main file is prepared (empty: TMPDIR, else /tmp, looked up at each cycle).
    void SetClock(Clock clock);
    void SetTemporaryDirectory(std::string directory);

private:
    struct CycleSettings {
        std::string spoolFile;
        std::string statsSpoolFile;
        std::string applicationName;
        std::string temporaryDirectory;
        Clock clock;
    };

    CycleSettings cycleSettings() const;
    platform::Error writeCycle(std::string& failedPath);
    void runCycle();
    // Returns with the stop flag set or after interval.
    void waitForStopOr(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds interval);

    mutable std::mutex settingsMutex_;
    std::string spoolDirectory_ = "/var/lib/check_mk_agent/spool";
    std::string applicationName_ = "QVR";
    std::string serviceName_ = "default";
    Clock clock_;
    std::string temporaryDirectory_;

    std::mutex stopMutex_;
    std::condition_variable stopWake_;
    bool stopped_ = false;

    // Taken in this order when both are needed: a cycle holds variableLock_ while it takes statsLock_.
    std::mutex variableLock_;
    std::vector<std::shared_ptr<const Variable>> spoolVariables_;
    std::mutex statsLock_;
    std::vector<std::shared_ptr<const Stats>> spoolStats_;
    std::atomic<std::uint64_t> cyclesOk_{0};
    std::atomic<std::uint64_t> cyclesFailed_{0};
};

} // namespace chainmonitoring
