#include "logging/init_logger.hpp"

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "logging/file_sink.hpp"
#include "logging/log.hpp"
#include "logging/log_files.hpp"
#include "logging/stdout_sink.hpp"

namespace logging {
namespace {

std::vector<Severity> UpTo(Severity bound)
{
    std::vector<Severity> severities;
    // The bound itself is included: a bound numbered 2 gives 0, 1 and 2.
    for (std::uint32_t s = 0; s <= static_cast<std::uint32_t>(bound); ++s)
        severities.push_back(static_cast<Severity>(s));
    return severities;
}

std::string DefaultLevelWarning(const std::string& word)
{
    return fmt::format("failed to parse default loglevel {}, using info level", word);
}

std::string StdoutLevelWarning(const std::string& word)
{
    return fmt::format("failed to parse stdout loglevel {}, using error level", word);
}

std::string LevelFilterWarning(const std::string& word, const std::string& filename)
{
    return fmt::format("failed to parse loglevel {} for {}", word, filename);
}

// A negative limit keeps its meaning, a file that takes no record; the start says so once.
std::string SizeLimitWarning(const LogFile& logFile)
{
    return fmt::format("log file {} takes no record: size_limit_in_mb {} is negative; its records count as lost",
                       logFile.Filename, *logFile.SizeLimit);
}

bool RefusesEveryRecord(const LogFile& logFile) { return logFile.SizeLimit && *logFile.SizeLimit < 0; }

} // namespace

std::vector<std::string> SizeLimitWarnings(const Config& config)
{
    std::vector<std::string> warnings;
    for (const LogFile& logFile : config.LogFiles) {
        if (RefusesEveryRecord(logFile)) warnings.push_back(SizeLimitWarning(logFile));
    }
    return warnings;
}

std::vector<std::string> LevelWarnings(const Config& config)
{
    std::vector<std::string> warnings;
    if (!ParseSeverity(config.DefaultLevel)) warnings.push_back(DefaultLevelWarning(config.DefaultLevel));
    if (!ParseSeverity(config.StdoutLevel)) warnings.push_back(StdoutLevelWarning(config.StdoutLevel));
    for (const LogFile& logFile : config.LogFiles) {
        // A filter that is not given draws no warning; a given one is parsed even when it is
        // empty.
        if (logFile.LevelFilter && !ParseSeverity(*logFile.LevelFilter)) {
            warnings.push_back(LevelFilterWarning(*logFile.LevelFilter, logFile.Filename));
        }
    }
    return warnings;
}

void InitLogger(const Config& config)
{
    Logger& logger = Logger::Instance();
    auto defaultLevel = ParseSeverity(config.DefaultLevel);
    if (!defaultLevel) {
        Warning("{}", DefaultLevelWarning(config.DefaultLevel));
        defaultLevel = Severity::Info;
    }
    logger.DiscardOwnOutput();
    logger.SetThreshold(*defaultLevel);
    configureStdoutLevel(config.StdoutLevel);
    for (const LogFile& logFile : config.LogFiles) addLogFile(logFile, *defaultLevel);
    // Once every sink is there, so that each of the other files has it too.
    for (const std::string& warning : SizeLimitWarnings(config)) Warning("{}", warning);
}

void configureStdoutLevel(const std::string& stdoutLevel)
{
    auto level = ParseSeverity(stdoutLevel);
    // The fallback is error whatever the default level is, unlike for log files.
    if (!level) {
        // No sink exists yet and the own output is discarded: this record reaches nobody.
        Warning("{}", StdoutLevelWarning(stdoutLevel));
        level = Severity::Error;
    }
    Logger::Instance().AddSink(std::make_shared<StdoutSink>(), UpTo(*level));
}

namespace {

// The most verbose severity the file takes; a level word that cannot be parsed is logged and means the
// default level.
Severity FileBound(const LogFile& logFile, Severity defaultLevel)
{
    if (!logFile.LevelFilter) return defaultLevel;
    if (auto level = ParseSeverity(*logFile.LevelFilter)) return *level;
    Warning("{}", LevelFilterWarning(*logFile.LevelFilter, logFile.Filename));
    return defaultLevel;
}

void AddTo(Logger::SinkTable& table, const std::shared_ptr<Sink>& sink, Severity bound)
{
    for (Severity severity : UpTo(bound)) table[static_cast<std::size_t>(severity)].push_back(sink);
}

} // namespace

void addLogFile(const LogFile& logFile, Severity defaultLevel)
{
    const Severity bound = FileBound(logFile, defaultLevel);
    Logger::Instance().AddSink(std::make_shared<FileSink>(LogFileWriter(logFile)), UpTo(bound));
}

void ReconfigureLogger(const Config& config)
{
    // The level warnings go through the sinks in place until the new ones are.
    auto defaultLevel = ParseSeverity(config.DefaultLevel);
    if (!defaultLevel) {
        Warning("{}", DefaultLevelWarning(config.DefaultLevel));
        defaultLevel = Severity::Info;
    }
    auto stdoutLevel = ParseSeverity(config.StdoutLevel);
    if (!stdoutLevel) {
        Warning("{}", StdoutLevelWarning(config.StdoutLevel));
        stdoutLevel = Severity::Error;
    }
    Logger::SinkTable sinks;
    AddTo(sinks, std::make_shared<StdoutSink>(), *stdoutLevel);
    for (const LogFile& logFile : config.LogFiles) {
        AddTo(sinks, std::make_shared<FileSink>(LogFileWriter(logFile)), FileBound(logFile, *defaultLevel));
    }
    Logger& logger = Logger::Instance();
    // The sinks first: a record the new threshold admits finds the sinks that want it. A record on its
    // way meanwhile is written by the sinks it started with; none is lost.
    logger.ReplaceSinks(std::move(sinks));
    logger.SetThreshold(*defaultLevel);
    KeepOnlyLogFiles(config.LogFiles);
    for (const std::string& warning : SizeLimitWarnings(config)) Warning("{}", warning);
}

} // namespace logging
