/*
 * Appends a time point as local date, time and zone offset. Each thread keeps the text of the last
 * second it converted, so records within the same second reuse it and no lock is needed.
 */
#include "logging/time_format.hpp"

#include <ctime>

#include <fmt/format.h>

namespace logging {

namespace {

void Format(std::string& out, std::time_t t)
{
    std::tm local{};
    localtime_r(&t, &local);
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900,
                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    long offset = local.tm_gmtoff;
    if (offset == 0) {
        out += 'Z';
        return;
    }
    // The sign is split off first so that the divisions work on a positive number: -12600 seconds
    // gives -03:30.
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, offset / 3600, (offset / 60) % 60);
}

} // namespace

void AppendRfc3339Local(std::string& out, std::chrono::system_clock::time_point time)
{
    // Records come many to a second: convert each second to local time once per thread.
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cachedText;
    auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    auto t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    if (t != cachedSecond) {
        cachedText.clear();
        Format(cachedText, t);
        cachedSecond = t;
    }
    out += cachedText;
}

} // namespace logging
