#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace loadgen {

// "--name value" pairs from the command line; a name may repeat.
class Options {
public:
    static platform::Result<Options> Parse(int argc, char** argv);

    std::string Text(const std::string& name, const std::string& fallback) const;
    double Number(const std::string& name, double fallback) const;
    std::vector<std::string> All(const std::string& name) const;
    // Names given that are not in known: a typo should not silently fall back to a default.
    std::vector<std::string> Unknown(const std::vector<std::string>& known) const;

private:
    std::multimap<std::string, std::string> values_;
};

} // namespace loadgen
