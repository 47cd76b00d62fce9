#pragma once

#include <string>
#include <vector>

#include "quorvel/auth/relay_tokens.hpp"
#include "quorvel/config.hpp"

namespace quorvel {

// What a reload of the configuration file comes to, found by the start's own reading and checks
// without any effect on the running service.
struct ReloadPlan {
    // Each would end a start (in its words, one line of a decoding failure each); with any, the running
    // configuration stays as it is.
    std::vector<std::string> problems;
    // The keys whose value changed but that only a restart puts in place.
    std::vector<std::string> restartKeys;
    // The file's configuration with the running values of the restart keys.
    ServiceConfig config;
    auth::RelayTokens tokens; // read from the files config names
};

// Reads the file at path and compares it with the running configuration.
ReloadPlan PlanReload(const std::string& path, const ServiceConfig& running);

} // namespace quorvel
