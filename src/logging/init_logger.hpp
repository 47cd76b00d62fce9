#pragma once

#include <string>
#include <vector>

#include "logging/config.hpp"
#include "logging/severity.hpp"

namespace logging {

// Sets the logger up from the logging section: threshold, standard output sink, one sink per log
// file. Never fails; problems with a log file show when records are written to it, and are reported
// then (see Logger).
void InitLogger(const Config& config);

// The warnings InitLogger logs for level words it cannot parse, in its words and order; sets nothing up.
std::vector<std::string> LevelWarnings(const Config& config);

// The warnings InitLogger logs for log files whose negative size limit makes them take no record.
std::vector<std::string> SizeLimitWarnings(const Config& config);

// Changes the running logger to what the logging section asks for now, from any thread while others
// log: the threshold, the severities of standard output and of each file, a new file opened, a file no
// longer named closed once the records on their way to it are written. A file named before and now
// keeps its writer (its rotation, its counts and its size limit).
void ReconfigureLogger(const Config& config);

void configureStdoutLevel(const std::string& stdoutLevel);
void addLogFile(const LogFile& logFile, Severity defaultLevel);

} // namespace logging
