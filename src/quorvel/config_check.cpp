#include "quorvel/config_check.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "logging/init_logger.hpp"
#include "platform/process.hpp"
#include "quorvel/config.hpp"

namespace quorvel {
namespace {

// The variables whose absence ends the start (see rollingstock/), in the order it reads them; the start
// names only the first one missing, the check every one.
constexpr const char* mandatoryIdentity[] = {"MIVO_RSU_QVR_TYPE", "MIVO_RSU_NR"};

} // namespace

ConfigCheck CheckConfig(const std::string& configFileLocation)
{
    ConfigCheck check;
    if (auto config = readConfigFromPath(configFileLocation)) {
        check.warnings = logging::LevelWarnings(config->LoggingConfig);
    } else {
        check.problems.push_back(ReadFailureMessage(configFileLocation) + ": " + config.error().Text());
    }
    for (const char* name : mandatoryIdentity) {
        if (std::getenv(name) == nullptr) check.problems.push_back(fmt::format("No {} defined", name));
    }
    return check;
}

int ReportConfigCheck(const ConfigCheck& check)
{
    std::string report;
    for (const std::string& warning : check.warnings) report += "warning: " + warning + "\n";
    for (const std::string& problem : check.problems) report += problem + "\n";
    platform::WriteAll(platform::stderrFd, report);
    if (!check.problems.empty()) return 1;
    platform::WriteAll(platform::stdoutFd, "configuration ok\n");
    return 0;
}

} // namespace quorvel
