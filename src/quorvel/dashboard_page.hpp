#pragma once

#include <string_view>

namespace quorvel {

// The live dashboard (examples/dashboard.html), compiled in.
std::string_view DashboardPage();

} // namespace quorvel
