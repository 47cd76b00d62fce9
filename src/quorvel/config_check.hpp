#pragma once

#include <string>
#include <vector>

#include "quorvel/config.hpp"

namespace quorvel {

// What a start with a configuration file and this process's environment would run into, found by the
// start's own reading functions but without its effects: no socket, no log or spool file, no directory.
struct ConfigCheck {
    // Each would end the start, in the words it logs them; a decoding failure lists every problem of
    // the file, one per line with its line number.
    std::vector<std::string> problems;
    // The start goes on with a default for each.
    std::vector<std::string> warnings;
};

ConfigCheck CheckConfig(const std::string& configFileLocation);

// The problems of a configuration that reads fine but names files the start cannot use: the uplink's
// password file, the tokens files (each file's problems listed). The start, -check and a reload alike.
std::vector<std::string> ConfigFileProblems(const ServiceConfig& config);

// "configuration ok" on standard output when nothing would end the start, and the warnings ("warning: "
// before each) and problems on standard error; returns the exit status, 0 or 1.
int ReportConfigCheck(const ConfigCheck& check);

} // namespace quorvel
