#include "quorvel/config_check.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>

#include "logging/init_logger.hpp"
#include "platform/posix/error_text.hpp"
#include "platform/process.hpp"
#include "quorvel/auth/token_file.hpp"
#include "quorvel/config.hpp"
#include "quorvel/mqtt_uplink.hpp"

namespace quorvel {
namespace {

// The variables whose absence ends the start (see rollingstock/), in the order it reads them; the start
// names only the first one missing, the check every one.
constexpr const char* mandatoryIdentity[] = {"MIVO_RSU_QVR_TYPE", "MIVO_RSU_NR"};

// Why files cannot be made in the directory of path (or in the nearest existing one above it, where the
// missing ones would be created); empty when they can.
std::string UnwritableReason(const std::string& path)
{
    namespace fs = std::filesystem;
    fs::path directory = fs::path(path).parent_path();
    if (directory.empty()) directory = ".";
    std::error_code ignored;
    while (!fs::exists(directory, ignored) && directory.has_parent_path() && directory != directory.parent_path()) {
        directory = directory.parent_path();
    }
    if (!fs::is_directory(directory, ignored)) return directory.string() + " is not a directory";
    if (::access(directory.c_str(), W_OK | X_OK) != 0) {
        return directory.string() + ": " + platform::posix::SystemErrorText(errno);
    }
    return {};
}

// Values that read fine but cannot work; the start goes on without them.
std::vector<std::string> ValueWarnings(const ServiceConfig& config)
{
    std::vector<std::string> warnings;
    if (config.HttpPort == 0) {
        warnings.push_back("http_port 0: the service listens on a free port that the system chooses at start, "
                           "and logs it");
    } else if (config.HttpPort < 1 || config.HttpPort > 65535) {
        warnings.push_back(
            fmt::format("http_port {} is not a port (1..65535): the service would not listen", config.HttpPort));
    }
    if (config.ChainMonitoringConfig.Interval < 0) {
        warnings.push_back(fmt::format("chain_monitoring.interval_in_sec {} is not a period: the spool files "
                                       "are written every 5 s",
                                       config.ChainMonitoringConfig.Interval));
    }
    const std::string& spool = config.ChainMonitoringConfig.SpoolDirectory;
    std::error_code ignored;
    if (!spool.empty() && !std::filesystem::exists(spool, ignored)) {
        warnings.push_back(fmt::format("chain_monitoring.spool_directory {} does not exist: the spool files go "
                                       "to /var/lib/check_mk_agent/spool",
                                       spool));
    }
    for (const auto& file : config.LoggingConfig.LogFiles) {
        if (std::string reason = UnwritableReason(file.Filename); !reason.empty()) {
            warnings.push_back(
                fmt::format("log file {} cannot be written ({}): its records would be lost", file.Filename, reason));
        }
    }
    return warnings;
}

} // namespace

std::vector<std::string> ConfigFileProblems(const ServiceConfig& config)
{
    std::vector<std::string> problems;
    // The start reads the uplink's password file before anything else of the uplink happens.
    if (config.MqttUplink) {
        if (auto uplink = ReadMqttUplinkSettings(*config.MqttUplink); !uplink) {
            problems.push_back("failed to set up the mqtt uplink: " + uplink.error().Text());
        }
    }
    // The start reads the tokens files too; each file's problems are listed.
    for (const auto& [kind, path] :
         {std::pair<std::string_view, const std::string&>{"producer", config.Auth.ProducerTokensFile},
          {"subscriber", config.Auth.SubscriberTokensFile}}) {
        if (path.empty()) continue;
        if (auto tokens = auth::ReadTokenFile(path); !tokens) {
            problems.push_back(auth::TokenFileFailureMessage(kind, path) + ": " + tokens.error().Text());
        }
    }
    return problems;
}

ConfigCheck CheckConfig(const std::string& configFileLocation)
{
    ConfigCheck check;
    if (auto config = readConfigFromPath(configFileLocation)) {
        check.warnings = logging::LevelWarnings(config->LoggingConfig);
        for (std::string& warning : logging::SizeLimitWarnings(config->LoggingConfig)) {
            check.warnings.push_back(std::move(warning));
        }
        for (std::string& warning : ValueWarnings(*config)) check.warnings.push_back(std::move(warning));
        check.problems = ConfigFileProblems(*config);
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
