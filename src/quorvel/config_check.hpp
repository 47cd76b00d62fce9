#pragma once

#include <string>
#include <vector>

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

// "configuration ok" on standard output when nothing would end the start, and the warnings ("warning: "
// before each) and problems on standard error; returns the exit status, 0 or 1.
int ReportConfigCheck(const ConfigCheck& check);

} // namespace quorvel
