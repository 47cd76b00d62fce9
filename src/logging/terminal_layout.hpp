#pragma once

#include <chrono>
#include <string>

#include "logging/record.hpp"

namespace logging {

// Coloured lines for a person at a terminal, used only before set-up when standard error is one:
// "\x1b[36mINFO\x1b[0m[0002] message padded to 44 …  key=value".
void FormatTerminal(const LogRecord& record, std::chrono::steady_clock::duration sinceStart, std::string& out);

} // namespace logging
