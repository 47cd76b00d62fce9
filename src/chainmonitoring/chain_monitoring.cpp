/*
 * Writes two spool files in repeated cycles: a metrics file prepared under a temporary name and
 * renamed into place, and a stats file rewritten in place. Start drives the cycles through
 * runCycle, which logs and counts the result of serialize; serialize turns exceptions into errors
 * around writeCycle, where the files are written. Settings, the stop flag and the two line lists
 * each have their own mutex, so a setter or Stop does not wait for file output. A cycle works on
 * one copy of the settings taken at its beginning, and a later change shows in the next cycle.
 */
#include "chainmonitoring/chain_monitoring.hpp"

#include <cerrno>
#include <exception>
#include <span>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "chainmonitoring/lexical_path.hpp"
#include "chainmonitoring/rename_file.hpp"
#include "chainmonitoring/temp_file.hpp"
#include "chainmonitoring/timestamp.hpp"
#include "logging/log.hpp"
#include "logging/time_format.hpp"
#include "platform/posix/unique_fd.hpp"
#include "platform/posix/write_all.hpp"

namespace chainmonitoring {

namespace {

using platform::posix::WriteAll;

constexpr std::string_view metricsHeader = "<<<vx_generic_metrics>>>\n";
constexpr std::string_view statsHeader = "<<<stats>>>\nFORMAT=MLF1\n";

std::chrono::system_clock::time_point SystemNow() { return std::chrono::system_clock::now(); }

// The name is padded to 8 columns but never cut: "QVR" gives five blanks of padding plus the
// separating one, while a longer name shifts the rest of its line to the right.
platform::Error WriteMetricsLine(int file, std::string_view applicationName, const Variable& variable)
{
    if (WriteAll(file, fmt::format("{:<8} {}\n", applicationName, variable.Serialize())).error != 0) {
        return ErrWriteVariableLine;
    }
    return {};
}

} // namespace

ChainMonitoring& ChainMonitoring::GetInstance()
{
    // Made once under the guard of the static's initialisation; never destroyed (see the declaration).
    static ChainMonitoring* const instance = new ChainMonitoring();
    return *instance;
}

ChainMonitoring::ChainMonitoring() : clock_(SystemNow) {}

platform::Error ChainMonitoring::SetSpoolDirectory(const std::string& directory)
{
    // The lookup runs before the lock is taken, so a slow file system does not hold up the other
    // users of the settings.
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0 && errno == ENOENT) return ErrSpoolDirectoryMissing;
    std::lock_guard lock(settingsMutex_);
    spoolDirectory_ = directory;
    return {};
}

void ChainMonitoring::SetServiceName(std::string name)
{
    std::lock_guard lock(settingsMutex_);
    serviceName_ = std::move(name);
}

void ChainMonitoring::SetApplicationName(std::string name)
{
    std::lock_guard lock(settingsMutex_);
    applicationName_ = std::move(name);
}

std::string ChainMonitoring::GetSpoolDir() const
{
    std::lock_guard lock(settingsMutex_);
    return spoolDirectory_;
}

std::string ChainMonitoring::GetSpoolFile() const
{
    std::lock_guard lock(settingsMutex_);
    return JoinPath(spoolDirectory_, serviceName_ + ".txt");
}

std::string ChainMonitoring::GetStatsSpoolFile() const
{
    std::lock_guard lock(settingsMutex_);
    return JoinPath(spoolDirectory_, serviceName_ + "_stats.txt");
}

void ChainMonitoring::AddVariable(std::shared_ptr<const Variable> variable)
{
    // A cycle keeps this mutex from its first variable line until it returns, so an add made
    // meanwhile waits and lands in the next cycle. The pointer must not be null, because the cycle
    // dereferences each entry unchecked.
    std::lock_guard lock(variableLock_);
    spoolVariables_.push_back(std::move(variable));
}

void ChainMonitoring::AddStats(std::shared_ptr<const Stats> stats)
{
    std::lock_guard lock(statsLock_);
    spoolStats_.push_back(std::move(stats));
}

void ChainMonitoring::SetClock(Clock clock)
{
    std::lock_guard lock(settingsMutex_);
    // An empty function would throw when a cycle calls it, so clock_ always holds something
    // callable.
    clock_ = clock ? std::move(clock) : Clock(SystemNow);
}

void ChainMonitoring::SetTemporaryDirectory(std::string directory)
{
    std::lock_guard lock(settingsMutex_);
    temporaryDirectory_ = std::move(directory);
}

bool ChainMonitoring::Start(std::chrono::nanoseconds interval)
{
    runCycle();
    for (;;) {
        {
            // The lock ends with this block, before the next cycle runs, so Stop can set the flag
            // while files are being written.
            std::unique_lock lock(stopMutex_);
            waitForStopOr(lock, interval);
            if (stopped_) break;
        }
        runCycle();
    }
    logging::Debug("Shutting down chainmonitoring writer");
    return true;
}

void ChainMonitoring::Stop()
{
    {
        // Setting the flag under the mutex keeps the wake-up from falling between a waiter's check
        // of the flag and its going to sleep, where it would be lost.
        std::lock_guard lock(stopMutex_);
        stopped_ = true;
    }
    stopWake_.notify_all();
}

void ChainMonitoring::waitForStopOr(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds interval)
{
    // Returns without looking at the flag; Start tests it under the same lock right afterwards, so
    // Stop also ends a loop without waits.
    if (interval <= std::chrono::nanoseconds::zero()) return;
    const auto stopRequested = [this] { return stopped_; };
    const auto now = std::chrono::steady_clock::now();
    // Compared by subtraction because now + interval could itself overflow: with an interval of
    // nanoseconds::max() and a clock already past zero, the sum would not fit.
    if (interval >= std::chrono::steady_clock::time_point::max() - now) {
        // A deadline beyond the clock's range: only Stop ends this wait.
        stopWake_.wait(lock, stopRequested);
        return;
    }
    // The deadline is absolute, so a spurious wake-up resumes the same wait instead of starting a
    // full interval again.
    stopWake_.wait_until(lock, now + interval, stopRequested);
}

void ChainMonitoring::runCycle()
{
    std::string failedPath;
    if (platform::Error error = serialize(&failedPath)) {
        // The record's text stays what operators match; the path is a field of its own.
        const logging::Field path{"path", failedPath};
        // The path field is left out when the cycle ended in an exception, since serialize then
        // leaves failedPath empty.
        logging::Log(logging::Severity::Error, logging::ErrorField(error),
                     failedPath.empty() ? std::span<const logging::Field>() : std::span(&path, 1),
                     "failed to serialize chainmonitoring data");
        cyclesFailed_.fetch_add(1, std::memory_order_relaxed);
    } else {
        cyclesOk_.fetch_add(1, std::memory_order_relaxed);
    }
}

ChainMonitoring::CycleCounts ChainMonitoring::Cycles() const
{
    // The two counters are loaded one after the other, so a cycle ending in between may show in
    // only one of them.
    return {cyclesOk_.load(std::memory_order_relaxed), cyclesFailed_.load(std::memory_order_relaxed)};
}

platform::Error ChainMonitoring::serialize(std::string* failedPath)
{
    std::string path;
    try {
        platform::Error error = writeCycle(path);
        // writeCycle sets path ahead of each step that can fail, so it is filled after a success
        // too; only an error hands it to the caller.
        if (error && failedPath != nullptr) *failedPath = std::move(path);
        return error;
    } catch (const std::exception& e) {
        return platform::Error::New(std::string("write cycle failed: ") + e.what());
    }
}

ChainMonitoring::CycleSettings ChainMonitoring::cycleSettings() const
{
    std::lock_guard lock(settingsMutex_);
    return CycleSettings{
        .spoolFile = JoinPath(spoolDirectory_, serviceName_ + ".txt"),
        .statsSpoolFile = JoinPath(spoolDirectory_, serviceName_ + "_stats.txt"),
        .applicationName = applicationName_,
        .temporaryDirectory = temporaryDirectory_.empty() ? DefaultTemporaryDirectory() : temporaryDirectory_,
        .clock = clock_,
    };
}

platform::Error ChainMonitoring::writeCycle(std::string& failedPath)
{
    const CycleSettings settings = cycleSettings();

    // Declared in the reverse of the order of release: the locks go first, then the stats file closes,
    // then the temporary file (removed beforehand unless it became the main spool file).
    platform::Result<TempFile> tempFile = TempFile::Create(settings.temporaryDirectory);
    failedPath = settings.temporaryDirectory;
    if (!tempFile) return ErrOpenSpoolFile;
    // Readable by the agent as before, and executable by nobody: it is data.
    const platform::posix::UniqueFd statsFile(
        ::open(settings.statsSpoolFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    failedPath = settings.statsSpoolFile;
    if (!statsFile.IsOpen()) return ErrOpenSpoolFile;

    // A line that cannot be written is left out; the cycle goes on.
    (void)WriteAll(tempFile->Fd(), metricsHeader);
    (void)WriteAll(statsFile.Get(), statsHeader);

    (void)WriteMetricsLine(tempFile->Fd(), settings.applicationName,
                           NewTimeStamp("Current_DateTime", "DateTime", settings.clock()));

    std::unique_lock variables(variableLock_);
    for (const auto& variable : spoolVariables_) {
        (void)WriteMetricsLine(tempFile->Fd(), settings.applicationName, *variable);
    }

    // One step, so a reader sees the previous main file or the complete new one.
    failedPath = settings.spoolFile;
    // A rename cannot cross file systems, so the temporary directory and the spool directory must
    // lie on the same one.
    if (platform::Error error = tempFile->MoveTo(settings.spoolFile)) return error;

    std::unique_lock stats(statsLock_);
    // The clock is asked again for each entry, so lines of one cycle may carry different times.
    for (const auto& entry : spoolStats_) {
        (void)writeStatsLine(statsFile.Get(), generateStatsLine(settings.clock(), *entry));
    }

    // Onto itself the rename changes nothing; it fails the cycle only when the stats file went away meanwhile.
    failedPath = settings.statsSpoolFile;
    return RenameFile(settings.statsSpoolFile, settings.statsSpoolFile);
}

platform::Error ChainMonitoring::writeLine(int file, const Variable& variable) const
{
    std::string applicationName;
    {
        std::lock_guard lock(settingsMutex_);
        applicationName = applicationName_;
    }
    return WriteMetricsLine(file, applicationName, variable);
}

platform::Error ChainMonitoring::writeStatsLine(int file, std::string_view text)
{
    std::string line(text);
    line += '\n';
    if (WriteAll(file, line).error != 0) return ErrWriteStatsLine;
    return {};
}

std::string ChainMonitoring::generateStatsLine(std::chrono::system_clock::time_point time, const Stats& stats)
{
    std::string line;
    logging::AppendRfc3339Local(line, time);
    // Only digits and hyphens come before the first T, so it is the separator:
    // "2023-04-05T11:46:40+02:00" has it at index 10 and becomes "2023-04-05 T11:46:40+02:00".
    const std::size_t t = line.find('T');
    if (t != std::string::npos) line.insert(t, 1, ' ');
    line += ' ';
    line += stats.SerializeStat();
    return line;
}

} // namespace chainmonitoring
