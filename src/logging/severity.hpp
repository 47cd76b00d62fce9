#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace logging {

// Smaller is more severe; a threshold admits its own step and every more severe one.
enum class Severity : std::uint32_t {
    Panic = 0,
    Fatal = 1,
    Error = 2,
    Warning = 3,
    Info = 4,
    Debug = 5,
    Trace = 6,
};

inline constexpr std::size_t severityCount = 7;

// The word written in records: "panic" ... "warning" ... "trace".
std::string_view SeverityName(Severity severity);

// A configuration word in any letter case ("warn" and "warning" both give Warning); nullopt when unknown.
std::optional<Severity> ParseSeverity(std::string_view word);

} // namespace logging
