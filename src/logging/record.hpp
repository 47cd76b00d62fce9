#pragma once

#include <chrono>
#include <optional>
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
};

} // namespace logging
