#include "logging/logger.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "logging/terminal_layout.hpp"
#include "logging/text_layout.hpp"
#include "platform/process.hpp"

namespace logging {
namespace {
// Terminal lines show the seconds since the process started.
const auto processStart = std::chrono::steady_clock::now();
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

void Logger::Deliver(Severity severity, std::string_view message, const Field* field)
{
    if (!Enabled(severity)) return;

    LogRecord record;
    record.time = std::chrono::system_clock::now();
    record.severity = severity;
    record.message = message;
    if (field != nullptr) record.field = *field;

    std::vector<std::shared_ptr<Sink>> sinks;
    {
        std::lock_guard lock(mutex_);
        sinks = sinks_[static_cast<std::size_t>(severity)];
    }
    for (const auto& sink : sinks) {
        if (platform::Error error = sink->Fire(record)) {
            platform::WriteAll(platform::stderrFd, fmt::format("Failed to fire hook: {}\n", error.Text()));
            break;
        }
    }
    WriteOwnOutput(record);

    if (severity == Severity::Panic) platform::ExitProcess(platform::panicExitStatus);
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
