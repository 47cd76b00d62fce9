#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/record.hpp"
#include "logging/severity.hpp"
#include "logging/sink.hpp"

namespace logging {

// The process-wide logger. Until set-up it writes every admitted record to standard error; set-up
// replaces that with sinks registered per severity.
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

    // Delivers an admitted record; a panic record then ends the process.
    void Deliver(Severity severity, std::string_view message, const Field* field);

    // Set-up, on the main thread before other threads log.
    void SetThreshold(Severity severity);
    void DiscardOwnOutput();
    void AddSink(std::shared_ptr<Sink> sink, const std::vector<Severity>& severities);

private:
    void WriteOwnOutput(const LogRecord& record);

    std::atomic<std::uint32_t> threshold_{static_cast<std::uint32_t>(Severity::Info)};
    std::mutex mutex_;
    bool ownOutputDiscarded_ = false;
    bool ownOutputLayoutChosen_ = false; // chosen once, at the first record
    bool ownOutputIsTerminal_ = false;
    std::array<std::vector<std::shared_ptr<Sink>>, severityCount> sinks_;
};

} // namespace logging
