#pragma once

#include <cstdint>
#include <string>

namespace logging {

// A log file turning from taking its records to losing them, or back.
struct LogFileChange {
    std::string file;
    bool failing = false;
    std::string reason;            // why its records are lost; set while failing
    std::uint64_t lostRecords = 0; // lost while it failed; set when it works again
};

// What the metrics show of one configured log file.
struct LogFileState {
    std::string file;
    std::uint64_t lostRecords = 0; // since the start
    bool failing = false;
};

} // namespace logging
