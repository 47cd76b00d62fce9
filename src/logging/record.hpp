#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "logging/severity.hpp"

namespace logging {

// The one optional key/value of a record: "error" with a failure's text, or "route" with a route name.
struct Field {
    std::string_view key;
    std::string_view value;
};

// One call of the logger. Views stay valid while the record is being delivered.
struct LogRecord {
    std::chrono::system_clock::time_point time;
    Severity severity = Severity::Info;
    std::string_view message;
    std::optional<Field> field;
    // The JSON line, made by the first file sink that needs it and reused by the others.
    mutable std::string jsonLine;
};

} // namespace logging
