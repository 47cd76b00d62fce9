#pragma once

#include <memory>
#include <vector>

#include "logging/config.hpp"
#include "logging/log_file_state.hpp"
#include "logging/rotating_file_writer.hpp"

namespace logging {

// The one writer of a configured log file: sinks configured with the same file name share it, so that
// their lines never interleave and the file is rotated once, not by each sink on its own.
// The first configuration of a file sets its size limit, for as long as the file stays configured.
std::shared_ptr<RotatingFileWriter> LogFileWriter(const LogFile& logFile);

// Lets go of the writers of files not among these (a reconfiguration dropped them): each closes its file
// once the sinks still holding it are gone.
void KeepOnlyLogFiles(const std::vector<LogFile>& logFiles);

// Each configured log file's lost records and whether it fails now, in file name order; for the metrics.
std::vector<LogFileState> LogFileStates();

} // namespace logging
