/*
 * Maps severities to the words written in records through a table, and configuration words back to
 * severities by comparing a lower-cased copy.
 */
#include "logging/severity.hpp"

#include <array>
#include <string>

namespace logging {

std::string_view SeverityName(Severity severity)
{
    // A word's position is the enum's number, Warning = 3 giving "warning", so table and enum must
    // change together.
    static constexpr std::array<std::string_view, severityCount> names{"panic", "fatal", "error", "warning",
                                                                       "info",  "debug", "trace"};
    auto index = static_cast<std::size_t>(severity);
    // A number cast from outside the enum, such as 7, gives "unknown" instead of reading past the
    // table.
    return index < names.size() ? names[index] : std::string_view("unknown");
}

std::optional<Severity> ParseSeverity(std::string_view word)
{
    std::string lower(word);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "panic") return Severity::Panic;
    if (lower == "fatal") return Severity::Fatal;
    if (lower == "error") return Severity::Error;
    if (lower == "warn" || lower == "warning") return Severity::Warning;
    if (lower == "info") return Severity::Info;
    if (lower == "debug") return Severity::Debug;
    if (lower == "trace") return Severity::Trace;
    return std::nullopt;
}

} // namespace logging
