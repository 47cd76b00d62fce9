#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log_file_state.hpp"
#include "logging/record.hpp"
#include "logging/severity.hpp"
#include "logging/sink.hpp"

namespace logging {

// The process-wide logger. Until set-up it writes every admitted record to standard error; set-up
// replaces that with sinks registered per severity. A log file that starts failing is reported once, at
// error severity, through the sinks of the other files and standard output, and once more, at info
// severity, when it works again.
class Logger {
public:
    // The process-wide logger every module writes to.
    static Logger& Instance();

    // A separate logger, for tests of the delivery rules.
    Logger() = default;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // One atomic load: callers test this before formatting anything.
    bool Enabled(Severity severity) const noexcept
    {
        return static_cast<std::uint32_t>(severity) <= threshold_.load(std::memory_order_relaxed);
    }

    // Delivers an admitted record; a panic record then ends the process. moreFields are in key order.
    void Deliver(Severity severity, std::string_view message, const Field* field,
                 std::span<const Field> moreFields = {});

    // Set-up, on the main thread before other threads log.
    void SetThreshold(Severity severity);
    void DiscardOwnOutput();
    void AddSink(std::shared_ptr<Sink> sink, const std::vector<Severity>& severities);

    // The sinks of each severity, in the order they are fired.
    using SinkTable = std::array<std::vector<std::shared_ptr<Sink>>, severityCount>;
    // Puts a whole new set of sinks in place at once, from any thread while others log: a record being
    // delivered keeps the sinks it started with, every later one gets the new set. A sink left out goes
    // once the last record still using it is written.
    void ReplaceSinks(SinkTable sinks);

private:
    using Sinks = std::vector<std::shared_ptr<Sink>>;

    Sinks sinksFor(Severity severity);
    // Fires the sinks in order, leaving out those writing into skippedFile; a failing sink stops the rest.
    static void fanOut(const LogRecord& record, const Sinks& sinks, std::string_view skippedFile);
    void reportFileChanges(const Sinks& fired);
    void report(const LogFileChange& change, std::vector<LogFileChange>& further);
    void WriteOwnOutput(const LogRecord& record);

    std::atomic<std::uint32_t> threshold_{static_cast<std::uint32_t>(Severity::Info)};
    std::mutex mutex_;
    bool ownOutputDiscarded_ = false;
    bool ownOutputLayoutChosen_ = false; // chosen once, at the first record
    bool ownOutputIsTerminal_ = false;
    SinkTable sinks_;
};

} // namespace logging
