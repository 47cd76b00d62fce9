#pragma once

#include <chrono>
#include <string>

namespace platform::http::detail {

// IMF-fixdate for the Date header: "Tue, 15 Dec 2026 23:21:32 GMT".
std::string HttpDate(std::chrono::system_clock::time_point time);

// HttpDate of now, made once a second on each thread: every answer carries one.
const std::string& CurrentHttpDate();

} // namespace platform::http::detail
