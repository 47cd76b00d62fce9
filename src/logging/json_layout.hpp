#pragma once

#include <string>

#include "logging/record.hpp"

namespace logging {

// One JSON object per record, members in ascending key order ("@timestamp", "error", "level",
// "message", "route"), HTML-safe string escaping, followed by a line feed.
void FormatJson(const LogRecord& record, std::string& out);

} // namespace logging
