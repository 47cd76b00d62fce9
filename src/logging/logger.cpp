#include "logging/logger.hpp"

#include <array>
#include <optional>
#include <string>

#include <unistd.h>

#include <fmt/format.h>

#include "logging/terminal_layout.hpp"
#include "logging/text_layout.hpp"
#include "platform/process.hpp"

namespace logging {
namespace {
// Terminal lines show the seconds since the process started.
const auto processStart = std::chrono::steady_clock::now();

// Reports that make further files fail or recover are reported in turn, up to this many per record;
// changes beyond stay with their sinks until the next record.
constexpr std::size_t maxReportsPerRecord = 8;

void TakeFileChanges(const std::vector<std::shared_ptr<Sink>>& sinks, std::vector<LogFileChange>& changes)
{
    for (const auto& sink : sinks) {
        if (changes.size() >= maxReportsPerRecord) return;
        if (std::optional<LogFileChange> change = sink->TakeFileChange()) changes.push_back(std::move(*change));
    }
}
} // namespace

Logger& Logger::Instance()
{
    static Logger* logger = new Logger(); // never destroyed: other threads may log while the process exits
    return *logger;
}

void Logger::SetThreshold(Severity severity)
{
    threshold_.store(static_cast<std::uint32_t>(severity), std::memory_order_relaxed);
}

void Logger::DiscardOwnOutput()
{
    std::lock_guard lock(mutex_);
    ownOutputDiscarded_ = true;
}

void Logger::AddSink(std::shared_ptr<Sink> sink, const std::vector<Severity>& severities)
{
    std::lock_guard lock(mutex_);
    for (Severity severity : severities) {
        sinks_[static_cast<std::size_t>(severity)].push_back(sink);
    }
}

void Logger::ReplaceSinks(SinkTable sinks)
{
    std::lock_guard lock(mutex_);
    sinks_.swap(sinks);
    // The old sinks go when this returns (or with the last record holding them), outside the lock.
}

void Logger::Deliver(Severity severity, std::string_view message, const Field* field, std::span<const Field> moreFields)
{
    if (!Enabled(severity)) return;

    LogRecord record;
    record.time = std::chrono::system_clock::now();
    record.severity = severity;
    record.message = message;
    if (field != nullptr) record.field = *field;
    record.moreFields = moreFields;

    const Sinks sinks = sinksFor(severity);
    fanOut(record, sinks, {});
    WriteOwnOutput(record);
    reportFileChanges(sinks);

    if (severity == Severity::Panic) platform::ExitProcess(platform::panicExitStatus);
}

Logger::Sinks Logger::sinksFor(Severity severity)
{
    std::lock_guard lock(mutex_);
    return sinks_[static_cast<std::size_t>(severity)];
}

void Logger::fanOut(const LogRecord& record, const Sinks& sinks, std::string_view skippedFile)
{
    for (const auto& sink : sinks) {
        if (!skippedFile.empty() && sink->WritesTo(skippedFile)) continue;
        if (platform::Error error = sink->Fire(record)) {
            platform::WriteAll(platform::stderrFd, fmt::format("Failed to fire hook: {}\n", error.Text()));
            break;
        }
    }
}

// Runs after the fan-out, holding no lock: a sink only notes its change, so a report never recurses
// into the failing sink nor waits for a lock that sink holds.
void Logger::reportFileChanges(const Sinks& fired)
{
    std::vector<LogFileChange> changes;
    TakeFileChanges(fired, changes);
    for (std::size_t next = 0; next < changes.size(); ++next) {
        const LogFileChange change = changes[next]; // a copy: reporting may add to changes
        report(change, changes);
    }
}

void Logger::report(const LogFileChange& change, std::vector<LogFileChange>& further)
{
    const Severity severity = change.failing ? Severity::Error : Severity::Info;
    if (!Enabled(severity)) return;

    const std::string lostRecords = std::to_string(change.lostRecords);
    const std::array failingFields{Field{"error", change.reason}, Field{"file", change.file}};
    const std::array workingFields{Field{"file", change.file}, Field{"lost_records", lostRecords}};

    LogRecord record;
    record.time = std::chrono::system_clock::now();
    record.severity = severity;
    if (change.failing) {
        record.message = "log file failing, its records are lost";
        record.moreFields = failingFields;
    } else {
        record.message = "log file works again";
        record.moreFields = workingFields;
    }

    const Sinks sinks = sinksFor(severity);
    fanOut(record, sinks, change.file);
    WriteOwnOutput(record);
    TakeFileChanges(sinks, further);
}

void Logger::WriteOwnOutput(const LogRecord& record)
{
    std::lock_guard lock(mutex_);
    if (ownOutputDiscarded_) return;
    if (!ownOutputLayoutChosen_) {
        ownOutputIsTerminal_ = ::isatty(platform::stderrFd) == 1;
        ownOutputLayoutChosen_ = true;
    }
    std::string line;
    if (ownOutputIsTerminal_) {
        FormatTerminal(record, std::chrono::steady_clock::now() - processStart, line);
    } else {
        FormatText(record, line);
    }
    platform::WriteAll(platform::stderrFd, line);
}

} // namespace logging
