// The entry of quorvel: reads the command line and the configuration, builds and wires every part of
// the service, serves until SIGINT or SIGTERM, then shuts the HTTP server down gracefully.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "chainmonitoring/chain_monitoring.hpp"
#include "logging/init_logger.hpp"
#include "logging/log.hpp"
#include "platform/http/server.hpp"
#include "platform/http/via.hpp"
#include "platform/net/network_list.hpp"
#include "platform/process.hpp"
#include "platform/task.hpp"
#include "quorvel/channels.hpp"
#include "quorvel/classic_sender.hpp"
#include "quorvel/classic_subscriptions.hpp"
#include "quorvel/command_line.hpp"
#include "quorvel/config.hpp"
#include "quorvel/message_handler.hpp"
#include "quorvel/mivo_status_http_handler.hpp"
#include "quorvel/relay_routes.hpp"
#include "quorvel/status_marks.hpp"
#include "quorvel/websocket_subscriptions.hpp"
#include "rollingstock/rollingstock.hpp"
#include "vx_health/router.hpp"

namespace {

namespace asio = boost::asio;

constexpr const char* serviceName = "quorvel";
constexpr auto readTimeout = std::chrono::seconds(5);
constexpr auto shutdownDeadline = std::chrono::seconds(10);
constexpr auto defaultSpoolInterval = std::chrono::seconds(5);

// Starts the Checkmk spool writer on a thread of its own: its file work never blocks request handling.
void setupChainMonitoring(const quorvel::ChainMonitoringConfig& config)
{
    auto& writer = chainmonitoring::ChainMonitoring::GetInstance();
    // A refused directory leaves the writer's default in place; nothing is logged for it.
    if (!config.SpoolDirectory.empty()) writer.SetSpoolDirectory(config.SpoolDirectory);
    // Periods far beyond any use are cut to a century rather than overflow the clock.
    constexpr std::int64_t century = 100LL * 365 * 24 * 3600;
    std::chrono::nanoseconds period = config.Interval == 0
                                          ? std::chrono::nanoseconds(defaultSpoolInterval)
                                          : std::chrono::seconds(std::clamp(config.Interval, -century, century));
    writer.SetServiceName(serviceName);
    std::thread([&writer, period] { writer.Start(period); }).detach();
}

asio::awaitable<void> serveHttp(platform::http::Server& server, std::int64_t port)
{
    logging::Info("HTTP interface starting on port {}", port);
    platform::Error reason = co_await server.ListenAndServe(port);
    logging::Error(logging::ErrorField(reason), "http server exited with error");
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

    // 2. Configuration; until logging is set up, records go to standard error.
    auto config = quorvel::readConfigFromPath(commandLine.configFileLocation);
    if (!config) {
        logging::Panic(logging::ErrorField(config.error()), "failed to read configuration from {}",
                       commandLine.configFileLocation);
    }

    // 3. Logging from the configuration: from here on records reach only the configured sinks.
    logging::InitLogger(config->LoggingConfig);

    // 4. Chain monitoring.
    setupChainMonitoring(config->ChainMonitoringConfig);

    platform::RaiseOpenFileLimit();
    asio::io_context io;
    auto work = asio::make_work_guard(io);

    // 5.-7. Stop signal, signal queue, status queue.
    quorvel::StopChannel stopChannel(io, 0);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    quorvel::StatusQueue mivoStatusChannel(io, quorvel::statusQueueCapacity);

    // 8. Router with the health routes.
    auto [router, routerError] = vx_health::NewRouter(serviceName);
    if (routerError) logging::Panic(logging::ErrorField(routerError), "failed to initialise health http router");

    // 9. Handlers, with the limits that protect the relay from faulty or hostile peers.
    const quorvel::RelayLimits limits = quorvel::EffectiveLimits(config->LimitsConfig);
    std::optional<std::uint16_t> ownPort;
    if (config->HttpPort > 0 && config->HttpPort <= 65535) ownPort = static_cast<std::uint16_t>(config->HttpPort);
    const quorvel::StatusMarks marks(platform::http::MakeViaPseudonym());
    auto mivoStatusHandler =
        quorvel::NewMivoStatusHttpHandler(mivoStatusChannel, marks, quorvel::IntakeSettings{limits.maxBodySize});
    auto classicSender = quorvel::NewHttpClassicSender(io.get_executor(), quorvel::HttpClassicSenderSettings{ownPort});
    quorvel::ClassicSubscriptionSettings classicSettings;
    classicSettings.maxBodySize = limits.maxBodySize;
    classicSettings.maxSubscriptions = limits.maxClassicSubscriptions;
    classicSettings.maxPushesInFlight = limits.maxPushesInFlight;
    classicSettings.ownPort = ownPort;
    auto classicHandler = quorvel::NewClassicSubscriptionHandler(io.get_executor(), *classicSender, classicSettings);
    quorvel::WebsocketSubscriptionSettings websocketSettings;
    websocketSettings.descriptorReserve = limits.descriptorReserve;
    auto websocketHandler = quorvel::NewWebSocketSubscriptionHandler(io.get_executor(), websocketSettings);

    // 10. Relay routes.
    std::shared_ptr<const platform::net::NetworkList> allowedNetworks;
    if (!config->AllowedNetworks.empty()) {
        // Checked when the configuration was read.
        allowedNetworks = std::make_shared<const platform::net::NetworkList>(
            platform::net::NetworkList::Parse(config->AllowedNetworks).value());
    }
    auto routeGroup =
        quorvel::RelayRouteGroup(*mivoStatusHandler, *classicHandler, *websocketHandler, allowedNetworks);
    if (platform::Error error = router->RegisterGroup(routeGroup.get())) {
        logging::Panic(logging::ErrorField(error), "failed to register quorvel route group");
    }

    // 11. Dispatch loop.
    std::vector<quorvel::Broadcaster*> broadcasters{classicHandler.get(), websocketHandler.get()};
    // The loop ends only when stopChannel closes; ending any other way leaves a process that takes
    // statuses and never relays them, so the process ends instead and the service manager restarts it.
    std::atomic<bool> stopping{false};
    asio::co_spawn(io, quorvel::messageHandler(stopChannel, mivoStatusChannel, broadcasters),
                   [&stopping](std::exception_ptr failure) {
                       if (stopping) return;
                       std::string why = failure ? platform::ExceptionText(failure) : "ended without a stop";
                       logging::Panic(logging::ErrorField(why), "dispatch loop ended unexpectedly");
                   });

    // 12. HTTP server.
    platform::http::ServerSettings settings;
    settings.readTimeout = readTimeout;
    settings.descriptorReserve = limits.descriptorReserve;
    platform::http::Server httpServer(
        io,
        [&router = *router](platform::http::ResponseWriter& writer, const platform::http::Request& request) {
            return router.ServeHTTP(writer, request);
        },
        settings);
    platform::Spawn(io.get_executor(), serveHttp(httpServer, config->HttpPort), "http server");

    std::promise<void> signalled;
    signals.async_wait([&signalled](const boost::system::error_code& ec, int) {
        if (!ec) signalled.set_value();
    });

    unsigned threadCount = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < threadCount; ++i) threads.emplace_back([&io] { io.run(); });

    // 13.-14. Identity of the unit; a missing mandatory variable ends the process here with status 1.
    std::string trainType = rollingstock::GetRollingStockTrainType();
    std::string number = rollingstock::GetRollingStockNumber();
    std::string subType = rollingstock::GetRollingStockTrainSubType();
    logging::Info("Started {} on RSU {} {} ({})", serviceName, trainType, number, subType);

    // Wait for SIGINT or SIGTERM; later signals are caught and change nothing.
    signalled.get_future().wait();

    httpServer.Shutdown(std::chrono::steady_clock::now() + shutdownDeadline);
    stopping = true;
    asio::post(io, [&stopChannel] { stopChannel.close(); });
    logging::Info("Server terminating");
    // Nothing else is awaited: subscribers, pushes and the dispatch loop end with the process.
    platform::ExitProcess(0);
}
