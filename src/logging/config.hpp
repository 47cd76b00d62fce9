#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace logging {

// One configured log file. The optional members tell "not given" apart from a given empty text or 0.
struct LogFile {
    std::string Filename;
    std::optional<std::string> LevelFilter;
    std::optional<std::int64_t> SizeLimit; // megabytes
};

// The `logging` section of the configuration file.
struct Config {
    std::string DefaultLevel;
    std::string StdoutLevel;
    std::vector<LogFile> LogFiles;
};

} // namespace logging
