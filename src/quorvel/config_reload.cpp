#include "quorvel/config_reload.hpp"

#include <string_view>

#include "quorvel/config_check.hpp"

namespace quorvel {
namespace {

// Each problem of a decoding failure (its lines after the first, which names the failure) is a record
// of its own, with the failure named in front.
void AddProblems(std::vector<std::string>& problems, std::string prefix, std::string_view text)
{
    const auto firstEnd = text.find('\n');
    if (firstEnd == std::string_view::npos) {
        problems.push_back(prefix + std::string(text));
        return;
    }
    std::string_view first = text.substr(0, firstEnd);
    if (first.ends_with(':')) first.remove_suffix(1);
    prefix += std::string(first) + ": ";
    std::string_view rest = text.substr(firstEnd + 1);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        while (line.starts_with(' ')) line.remove_prefix(1);
        if (!line.empty()) problems.push_back(prefix + std::string(line));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
}

// The restart keys: the listening socket, the threads and the uplink's connection are made once, and
// the spool writer's directory and period are set at start only.
void KeepRestartKeys(ServiceConfig& config, const ServiceConfig& running, std::vector<std::string>& changed)
{
    if (config.HttpPort != running.HttpPort) changed.push_back("http_port");
    if (config.ChainMonitoringConfig != running.ChainMonitoringConfig) changed.push_back("chain_monitoring");
    if (config.IoThreads != running.IoThreads) changed.push_back("io_threads");
    if (config.MqttUplink != running.MqttUplink) changed.push_back("mqtt_uplink");
    config.HttpPort = running.HttpPort;
    config.ChainMonitoringConfig = running.ChainMonitoringConfig;
    config.IoThreads = running.IoThreads;
    config.MqttUplink = running.MqttUplink;
}

} // namespace

ReloadPlan PlanReload(const std::string& path, const ServiceConfig& running)
{
    ReloadPlan plan;
    auto config = readConfigFromPath(path);
    if (!config) {
        AddProblems(plan.problems, ReadFailureMessage(path) + ": ", config.error().Text());
        return plan;
    }
    plan.problems = ConfigFileProblems(*config);
    if (!plan.problems.empty()) return plan;
    // Read again for use: a file changed since the check above is caught here.
    if (auto failure = auth::ReadRelayTokens(config->Auth, plan.tokens)) {
        plan.problems.push_back(failure->record + ": " + failure->cause.Text());
        return plan;
    }
    plan.config = std::move(*config);
    KeepRestartKeys(plan.config, running, plan.restartKeys);
    return plan;
}

} // namespace quorvel
