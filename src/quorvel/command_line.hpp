#pragma once

#include <string>
#include <vector>

namespace quorvel {

inline constexpr const char* defaultConfigFileLocation = "/etc/mivo/quorvel.yml";

struct CommandLine {
    std::string configFileLocation = defaultConfigFileLocation;
    // Check the configuration and the identity, report and end, instead of starting.
    bool check = false;
    // Set when the process should end at once with this status (help, or a bad command line); the
    // text for standard error is in message.
    int exitStatus = -1;
    std::string message;
};

// Options: -config, written -config x, -config=x, --config x or --config=x; -check, a flag that takes
// no value; -h and -help ask for the usage text. Parsing stops at the first argument that is not an
// option (or after "--"); what follows is ignored.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

std::string UsageText();

} // namespace quorvel
