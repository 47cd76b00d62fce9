/*
 * Turns the command line into a multimap of names and values and answers lookups from it. Parse
 * gives up at the first malformed argument, so the lookups work on whole pairs; Unknown lets the
 * caller reject names it does not read.
 */
#include "options.hpp"

#include <algorithm>
#include <cstdlib>

namespace loadgen {

platform::Result<Options> Options::Parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; i += 2) {
        std::string name = argv[i];
        // A bare "--" is refused too, since it would leave an empty name.
        if (!name.starts_with("--") || name.size() < 3) return platform::Error::New("unexpected argument " + name);
        if (i + 1 >= argc) return platform::Error::New("missing value for " + name);
        // The value is taken as it stands, even with leading dashes: "--port --threads" stores
        // "--threads" under port.
        options.values_.emplace(name.substr(2), argv[i + 1]);
    }
    return options;
}

std::string Options::Text(const std::string& name, const std::string& fallback) const
{
    auto found = values_.find(name);
    return found == values_.end() ? fallback : found->second;
}

double Options::Number(const std::string& name, double fallback) const
{
    auto found = values_.find(name);
    return found == values_.end() ? fallback : std::strtod(found->second.c_str(), nullptr);
}

std::vector<std::string> Options::All(const std::string& name) const
{
    std::vector<std::string> all;
    // Equal keys keep their insertion order, so repeated options come back in command-line order.
    auto [begin, end] = values_.equal_range(name);
    for (auto it = begin; it != end; ++it) all.push_back(it->second);
    return all;
}

std::vector<std::string> Options::Unknown(const std::vector<std::string>& known) const
{
    std::vector<std::string> unknown;
    for (const auto& [name, value] : values_) {
        if (std::find(known.begin(), known.end(), name) == known.end()) unknown.push_back(name);
    }
    return unknown;
}

} // namespace loadgen
