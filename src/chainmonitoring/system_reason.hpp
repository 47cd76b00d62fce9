#pragma once

#include <string>

namespace chainmonitoring {

// The system's text for an errno value in lower case: "invalid cross-device link".
std::string SystemReason(int errorNumber);

} // namespace chainmonitoring
