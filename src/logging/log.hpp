#pragma once

// The logging calls every module uses. A record below the threshold costs one atomic comparison:
// its message is formatted only once it is known to be admitted.

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "logging/logger.hpp"
#include "platform/error.hpp"
#include "platform/process.hpp"

namespace logging {

// For callers whose record needs work before the message (building a field value).
inline bool IsEnabled(Severity severity) { return Logger::Instance().Enabled(severity); }

inline Field ErrorField(const platform::Error& error) { return Field{"error", error.Text()}; }
inline Field ErrorField(std::string_view text) { return Field{"error", text}; }
inline Field RouteField(std::string_view routeName) { return Field{"route", routeName}; }

template <class... Args>
void Log(Severity severity, fmt::format_string<Args...> format, Args&&... args)
{
    Logger& logger = Logger::Instance();
    if (!logger.Enabled(severity)) return;
    std::string message = fmt::format(format, std::forward<Args>(args)...);
    logger.Deliver(severity, message, nullptr);
}

template <class... Args>
void Log(Severity severity, const Field& field, fmt::format_string<Args...> format, Args&&... args)
{
    Logger& logger = Logger::Instance();
    if (!logger.Enabled(severity)) return;
    std::string message = fmt::format(format, std::forward<Args>(args)...);
    logger.Deliver(severity, message, &field);
}

// A record with more than one field (the error and the path it concerns, say); moreFields in key order.
template <class... Args>
void Log(Severity severity, const Field& field, std::span<const Field> moreFields, fmt::format_string<Args...> format,
         Args&&... args)
{
    Logger& logger = Logger::Instance();
    if (!logger.Enabled(severity)) return;
    std::string message = fmt::format(format, std::forward<Args>(args)...);
    logger.Deliver(severity, message, &field, moreFields);
}

#define QUORVEL_LOGGING_SHORTHAND(Name, Level)                                                                         \
    template <class... Args>                                                                                           \
    void Name(fmt::format_string<Args...> format, Args&&... args)                                                      \
    {                                                                                                                  \
        Log(Severity::Level, format, std::forward<Args>(args)...);                                                     \
    }                                                                                                                  \
    template <class... Args>                                                                                           \
    void Name(const Field& field, fmt::format_string<Args...> format, Args&&... args)                                  \
    {                                                                                                                  \
        Log(Severity::Level, field, format, std::forward<Args>(args)...);                                              \
    }

QUORVEL_LOGGING_SHORTHAND(Error, Error)
QUORVEL_LOGGING_SHORTHAND(Warning, Warning)
QUORVEL_LOGGING_SHORTHAND(Info, Info)
QUORVEL_LOGGING_SHORTHAND(Debug, Debug)
QUORVEL_LOGGING_SHORTHAND(Trace, Trace)
#undef QUORVEL_LOGGING_SHORTHAND

// Panic severity is always admitted; delivering it ends the process with a non-zero status.
template <class... Args>
[[noreturn]] void Panic(const Field& field, fmt::format_string<Args...> format, Args&&... args)
{
    std::string message = fmt::format(format, std::forward<Args>(args)...);
    Logger::Instance().Deliver(Severity::Panic, message, &field);
    platform::ExitProcess(platform::panicExitStatus);
}

// Logs at fatal severity when admitted, then ends the process with status 1 either way.
template <class... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> format, Args&&... args)
{
    Log(Severity::Fatal, format, std::forward<Args>(args)...);
    platform::ExitProcess(platform::fatalExitStatus);
}

} // namespace logging
