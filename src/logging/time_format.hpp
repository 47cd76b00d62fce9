#pragma once

#include <chrono>
#include <string>

namespace logging {

// RFC 3339 to the whole second in the process's local zone: 2023-04-05T11:06:40+02:00, or ...Z at offset 0.
void AppendRfc3339Local(std::string& out, std::chrono::system_clock::time_point time);

} // namespace logging
