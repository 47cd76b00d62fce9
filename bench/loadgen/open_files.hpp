#pragma once

#include <cstdint>

namespace loadgen {

// Raises the open-file soft limit to at least wanted (and the hard limit with it when allowed);
// returns the soft limit in force afterwards.
std::uint64_t RaiseOpenFileLimit(std::uint64_t wanted);

} // namespace loadgen
