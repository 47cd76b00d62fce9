#include "logging/time_format.hpp"

#include <ctime>

#include <fmt/format.h>

namespace logging {

void AppendRfc3339Local(std::string& out, std::chrono::system_clock::time_point time)
{
    auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    std::tm local{};
    localtime_r(&t, &local);
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900,
                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    long offset = local.tm_gmtoff;
    if (offset == 0) {
        out += 'Z';
        return;
    }
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, offset / 3600, (offset / 60) % 60);
}

} // namespace logging
