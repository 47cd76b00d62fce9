#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "logging/config.hpp"
#include "platform/error.hpp"

namespace quorvel {

inline constexpr std::int64_t defaultHttpPort = 5004;

// The `chain_monitoring` section: an empty directory keeps the writer's default, an interval of 0 means 5 s.
struct ChainMonitoringConfig {
    std::string SpoolDirectory;
    std::int64_t Interval = 0; // seconds
};

// The whole configuration file.
struct ServiceConfig {
    logging::Config LoggingConfig;
    quorvel::ChainMonitoringConfig ChainMonitoringConfig;
    std::int64_t HttpPort = defaultHttpPort;
};

// Decodes the configuration text strictly: unknown or repeated keys and values of the wrong kind are
// all reported together as "unmarshalling error: ...", one problem per line with its line number.
platform::Result<ServiceConfig> parseConfig(std::string_view bytes);

// Reads the whole file and parses it; a file that cannot be read gives the system's error naming the
// operation and the path ("open <path>: no such file or directory").
platform::Result<ServiceConfig> readConfigFromPath(const std::string& path);

} // namespace quorvel
