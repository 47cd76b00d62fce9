// The entry of quorvel: reads the command line and the configuration, sets up logging and the spool
// writer, starts the relay, logs the unit it runs on, and at SIGINT or SIGTERM stops the relay and ends.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "chainmonitoring/chain_monitoring.hpp"
#include "logging/init_logger.hpp"
#include "logging/log.hpp"
#include "platform/process.hpp"
#include "platform/task.hpp"
#include "quorvel/command_line.hpp"
#include "quorvel/config.hpp"
#include "quorvel/config_check.hpp"
#include "quorvel/relay.hpp"
#include "rollingstock/rollingstock.hpp"

namespace {

namespace asio = boost::asio;

constexpr const char* serviceName = "quorvel";
constexpr auto shutdownDeadline = std::chrono::seconds(10);
constexpr auto defaultSpoolInterval = std::chrono::seconds(5);

// Starts the Checkmk spool writer on a thread of its own: its file work never blocks request handling.
void setupChainMonitoring(const quorvel::ChainMonitoringConfig& config)
{
    auto& writer = chainmonitoring::ChainMonitoring::GetInstance();
    // A refused directory leaves the writer's default in place; nothing is logged for it.
    if (!config.SpoolDirectory.empty()) writer.SetSpoolDirectory(config.SpoolDirectory);
    // Periods far beyond any use are cut to a century rather than overflow the clock. A negative one
    // would rewrite the files without pause (a busy loop and constant disk writes): it means the default.
    constexpr std::int64_t century = 100LL * 365 * 24 * 3600;
    if (config.Interval < 0) {
        logging::Warning("chain_monitoring.interval_in_sec {} is not a period: the spool files are written every {} s",
                         config.Interval, defaultSpoolInterval.count());
    }
    std::chrono::nanoseconds period = config.Interval <= 0 ? std::chrono::nanoseconds(defaultSpoolInterval)
                                                           : std::chrono::seconds(std::min(config.Interval, century));
    writer.SetServiceName(serviceName);
    // Said once at the start, so that an operator sees where the files go (the default too, which a
    // refused directory leaves in place).
    logging::Info("writing Checkmk spool files to {}", writer.GetSpoolDir());
    std::thread([&writer, period] { writer.Start(period); }).detach();
}

} // namespace

int main(int argc, char** argv)
{
    // A reader that went away (a closed pipe on standard output, a peer gone) must cost a failed write,
    // not the process.
    std::signal(SIGPIPE, SIG_IGN);
    platform::SetFailureReporter([](std::string_view task, std::string_view what) {
        logging::Error(logging::ErrorField(what), "{} ended unexpectedly", task);
    });

    // 1. Command line.
    auto commandLine = quorvel::ParseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    if (commandLine.exitStatus >= 0) {
        platform::WriteAll(platform::stderrFd, commandLine.message);
        return commandLine.exitStatus;
    }
    // -check: the start's reading of the configuration and the identity without its effects, and every
    // problem at once.
    if (commandLine.check) return quorvel::ReportConfigCheck(quorvel::CheckConfig(commandLine.configFileLocation));

    // 2. Configuration; until logging is set up, records go to standard error.
    auto config = quorvel::readConfigFromPath(commandLine.configFileLocation);
    if (!config) {
        logging::Panic(logging::ErrorField(config.error()), "{}",
                       quorvel::ReadFailureMessage(commandLine.configFileLocation));
    }

    // 3. Logging from the configuration: from here on records reach only the configured sinks.
    logging::InitLogger(config->LoggingConfig);

    // 4. Chain monitoring.
    setupChainMonitoring(config->ChainMonitoringConfig);

    platform::RaiseOpenFileLimit();
    asio::io_context io;
    auto work = asio::make_work_guard(io);

    // 5.-12. From here on SIGINT and SIGTERM only ask for the shutdown below. The relay: stop channel,
    // status queue, router with the health and relay routes, intake, subscribers, dispatch loop and
    // HTTP server.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // One io thread runs every task; subscribers' connections are spread over it and the relay's own
    // io threads, one per core of the process's CPU set.
    auto relaySettings = quorvel::RelaySettingsFromConfig(*config);
    quorvel::Relay relay(io, std::move(relaySettings));
    relay.Metrics().AddScrapeHook([](quorvel::RelayMetrics& metrics) {
        auto cycles = chainmonitoring::ChainMonitoring::GetInstance().Cycles();
        metrics.SetSpoolCycles(cycles.ok, cycles.failed);
    });
    if (auto failure = relay.Start()) logging::Panic(logging::ErrorField(failure->cause), "{}", failure->record);

    std::promise<void> signalled;
    signals.async_wait([&signalled](const boost::system::error_code& ec, int) {
        if (!ec) signalled.set_value();
    });

    std::thread ioThread([&io] { io.run(); });

    // 13.-14. Identity of the unit; a missing mandatory variable ends the process here with status 1.
    std::string trainType = rollingstock::GetRollingStockTrainType();
    std::string number = rollingstock::GetRollingStockNumber();
    std::string subType = rollingstock::GetRollingStockTrainSubType();
    logging::Info("Started {} on RSU {} {} ({})", serviceName, trainType, number, subType);
    relay.Metrics().SetIdentity(number, trainType, subType);
    relay.StartUplink({trainType, number});

    // Wait for SIGINT or SIGTERM; later signals are caught and change nothing.
    signalled.get_future().wait();

    relay.Stop(std::chrono::steady_clock::now() + shutdownDeadline);
    logging::Info("Server terminating");
    // Websocket subscribers and the chain monitoring writer end with the process.
    platform::ExitProcess(0);
}
