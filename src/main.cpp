// The entry of quorvel: reads the command line and the configuration, sets up logging and the spool
// writer, starts the relay, logs the unit it runs on, reloads the configuration at SIGHUP, and at SIGINT
// or SIGTERM stops the relay and ends.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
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
#include "platform/systemd/notifier.hpp"
#include "platform/task.hpp"
#include "quorvel/command_line.hpp"
#include "quorvel/config.hpp"
#include "quorvel/config_check.hpp"
#include "quorvel/config_reload.hpp"
#include "quorvel/relay.hpp"
#include "quorvel/service_supervisor.hpp"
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

// What the signals ask of the main thread: reloads in the order asked, a stop before any of them.
class SignalRequests {
public:
    enum class Request { Reload, Stop };

    void Ask(Request request)
    {
        {
            std::lock_guard lock(mutex_);
            if (request == Request::Stop) stop_ = true;
            else ++reloads_;
        }
        changed_.notify_one();
    }

    // Waits for the next request; a stop comes first.
    Request Next()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stop_ || reloads_ > 0; });
        if (stop_) return Request::Stop;
        --reloads_;
        return Request::Reload;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    int reloads_ = 0;
};

// Re-reads the configuration file and puts in place what can change while running; with any problem in
// the file, every problem is logged and nothing changes. On the main thread; the relay's threads go on
// serving meanwhile.
void reloadConfiguration(const std::string& path, quorvel::ServiceConfig& running, quorvel::Relay& relay)
{
    logging::Info("reloading the configuration from {}", path);
    quorvel::ReloadPlan plan = quorvel::PlanReload(path, running);
    if (!plan.problems.empty()) {
        for (const std::string& problem : plan.problems) logging::Error("{}", problem);
        logging::Error("configuration not reloaded: the running configuration stays");
        return;
    }
    logging::ReconfigureLogger(plan.config.LoggingConfig);
    relay.Reload(quorvel::LiveRelaySettingsFromConfig(plan.config, std::move(plan.tokens)));
    running = std::move(plan.config);
    if (plan.restartKeys.empty()) {
        logging::Info("configuration reloaded");
        return;
    }
    std::string keys;
    for (const std::string& key : plan.restartKeys) keys += (keys.empty() ? "" : ", ") + key;
    logging::Warning("configuration reloaded; these keys need a restart and keep their running values: {}", keys);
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
    // Under systemd (NOTIFY_SOCKET): readiness, status, watchdog pings, the stop; a reload tells it too.
    const auto notifier = platform::systemd::Notifier::FromEnvironment();
    asio::io_context io;
    auto work = asio::make_work_guard(io);

    // 5.-12. From here on SIGINT and SIGTERM only ask for the shutdown below, and SIGHUP for a reload.
    // The relay: stop channel, status queue, router with the health and relay routes, intake,
    // subscribers, dispatch loop and HTTP server.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    asio::signal_set reloadSignal(io, SIGHUP);
    // One io thread runs every task; subscribers' connections are spread over it and the relay's own
    // io threads, one per core of the process's CPU set.
    auto relaySettings = quorvel::RelaySettingsFromConfig(*config);
    // Only the integration tests set it: a status containing this text hangs the dispatch loop.
    if (const char* stall = std::getenv("QUORVEL_DISPATCH_STALL_FOR_TEST")) relaySettings.dispatchStallForTest = stall;
    quorvel::Relay relay(io, std::move(relaySettings));
    relay.Metrics().AddScrapeHook([](quorvel::RelayMetrics& metrics) {
        auto cycles = chainmonitoring::ChainMonitoring::GetInstance().Cycles();
        metrics.SetSpoolCycles(cycles.ok, cycles.failed);
    });
    if (auto failure = relay.Start()) logging::Panic(logging::ErrorField(failure->cause), "{}", failure->record);

    SignalRequests requests;
    signals.async_wait([&requests](const boost::system::error_code& ec, int) {
        if (!ec) requests.Ask(SignalRequests::Request::Stop);
    });
    // Waits for SIGHUP again after each: a reload is asked for as often as the signal comes.
    std::function<void(const boost::system::error_code&, int)> onReloadSignal =
        [&requests, &reloadSignal, &onReloadSignal](const boost::system::error_code& ec, int) {
            if (ec) return;
            requests.Ask(SignalRequests::Request::Reload);
            reloadSignal.async_wait(onReloadSignal);
        };
    reloadSignal.async_wait(onReloadSignal);

    std::thread ioThread([&io] { io.run(); });

    // 13.-14. Identity of the unit; a missing mandatory variable ends the process here with status 1.
    std::string trainType = rollingstock::GetRollingStockTrainType();
    std::string number = rollingstock::GetRollingStockNumber();
    std::string subType = rollingstock::GetRollingStockTrainSubType();
    logging::Info("Started {} on RSU {} {} ({})", serviceName, trainType, number, subType);
    relay.Metrics().SetIdentity(number, trainType, subType);
    relay.SetDashboardUnit({trainType, number, subType});
    relay.StartUplink({trainType, number, subType});
    quorvel::ServiceSupervisor supervisor(relay, notifier);
    supervisor.Start();

    // Reload at each SIGHUP until SIGINT or SIGTERM; later stop signals are caught and change nothing.
    quorvel::ServiceConfig running = std::move(*config);
    while (requests.Next() == SignalRequests::Request::Reload) {
        (void)notifier.Notify("RELOADING=1");
        reloadConfiguration(commandLine.configFileLocation, running, relay);
        (void)notifier.Notify("READY=1");
    }

    supervisor.Stopping();
    relay.Stop(std::chrono::steady_clock::now() + shutdownDeadline);
    logging::Info("Server terminating");
    // Websocket subscribers and the chain monitoring writer end with the process.
    platform::ExitProcess(0);
}
