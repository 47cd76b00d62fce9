/*
 * Puts the relay together and runs it from start to stop. Statuses go from the intake handler into
 * the status queue, and the dispatch loop hands them from there to the classic, websocket, event
 * stream and, if configured, MQTT broadcasters. The loop, the HTTP server and most settings live
 * on the io thread, while further shard threads help to write the stream subscribers; calls from
 * other threads post their changes to the io thread where that matters. Start has to succeed
 * before requests can be routed, StartUplink follows once the unit's identity is known, and Stop
 * winds things down in a fixed order.
 */
#include "quorvel/relay.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "logging/log.hpp"
#include "platform/http/via.hpp"
#include "platform/mux/mux.hpp"
#include "quorvel/auth/relay_tokens.hpp"
#include "quorvel/dispatch_loop.hpp"
#include "quorvel/relay_routes.hpp"

namespace quorvel {

namespace asio = boost::asio;

namespace {

// How long a stop waits for websocket subscribers to answer the relay's close frame, and event stream
// subscribers to close theirs (within its deadline).
constexpr auto goingAwayAnswerTime = std::chrono::seconds(1);

// One thread per core the process may use, at most `wanted` when above 0.
std::size_t ShardCount(std::size_t wanted)
{
    // The number includes the io thread, which is why the constructor starts one thread less. On 4
    // cores a wanted 8 gives 4, so 3 further threads; a wanted 0 also gives 4.
    const std::size_t cores = platform::UsableCores();
    return wanted > 0 ? std::min(wanted, cores) : cores;
}

// Port 0 and ports outside the 16-bit range give no value, so the cast below cannot cut a number
// short.
std::optional<std::uint16_t> OwnPort(std::int64_t port)
{
    if (port <= 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// A port of 0 asks the system for a free one: the start says which it got (once it listens).
std::function<void(const asio::ip::tcp::endpoint&)> ListeningRecord(std::int64_t configuredPort)
{
    // For a fixed port the function is empty, since serveHttp already logs that number.
    if (configuredPort != 0) return {};
    return [](const asio::ip::tcp::endpoint& at) {
        logging::Info("HTTP interface listening on port {}, chosen by the system", at.port());
    };
}

std::vector<asio::any_io_executor> AllIoThreads(asio::io_context& io, const platform::IoThreads& shards)
{
    // The io thread is a shard too and comes first, ahead of the further threads.
    std::vector<asio::any_io_executor> executors{io.get_executor()};
    for (const auto& executor : shards.Executors()) executors.push_back(executor);
    return executors;
}

} // namespace

namespace {

// A null list stands for no configured networks. There is no error path here, so the networks must
// have been found parseable before this is called.
std::shared_ptr<const platform::net::NetworkList> AllowedNetworksOf(const ServiceConfig& config)
{
    if (config.AllowedNetworks.empty()) return nullptr;
    return std::make_shared<const platform::net::NetworkList>(
        platform::net::NetworkList::Parse(config.AllowedNetworks).value());
}

} // namespace

// Negative numbers become 0 before they are converted: an IoThreads of -3 ends up as 0, which
// ShardCount reads as one thread per core, whereas a direct cast to an unsigned type would give a
// huge count.
RelaySettings RelaySettingsFromConfig(const ServiceConfig& config)
{
    RelaySettings settings;
    settings.httpPort = config.HttpPort;
    settings.limits = EffectiveLimits(config.LimitsConfig);
    settings.dashboard = config.Dashboard;
    settings.allowedNetworks = AllowedNetworksOf(config);
    settings.mqttUplink = config.MqttUplink;
    settings.auth = config.Auth;
    settings.ioThreads = static_cast<std::size_t>(std::max<std::int64_t>(0, config.IoThreads));
    settings.websocketPingInterval = std::chrono::seconds(std::max<std::int64_t>(0, config.WebsocketPingIntervalInSec));
    return settings;
}

// Holds what Reload can change while the relay runs; the port, the io threads and the uplink are
// not among it. The values are derived as for the start, so that a reload of an unchanged
// configuration gives the same limits, networks and ping interval.
LiveRelaySettings LiveRelaySettingsFromConfig(const ServiceConfig& config, auth::RelayTokens tokens)
{
    return LiveRelaySettings{.limits = EffectiveLimits(config.LimitsConfig),
                             .allowedNetworks = AllowedNetworksOf(config),
                             .tokens = std::move(tokens),
                             .dashboard = config.Dashboard,
                             .websocketPingInterval =
                                 std::chrono::seconds(std::max<std::int64_t>(0, config.WebsocketPingIntervalInSec))};
}

// The settings are moved into settings_ first, and what follows reads them there. StreamSettings
// is called from this list and uses io_, settings_ and shardThreads_, so these members must be
// declared ahead of the subscriber registries. Event streams get a ping interval of zero, as pings
// belong to websockets. A sender given for a test takes the place of the HTTP sender, which is
// then not created.
Relay::Relay(asio::io_context& io, RelaySettings settings)
    : io_(io), settings_(std::move(settings)), shardThreads_(ShardCount(settings_.ioThreads) - 1),
      ioHeartbeats_(AllIoThreads(io, shardThreads_)), stopChannel_(io, 0), statusQueue_(io, statusQueueCapacity),
      marks_(settings_.pseudonym.empty() ? platform::http::MakeViaPseudonym() : settings_.pseudonym),
      httpSender_(settings_.senderForTest != nullptr
                      ? nullptr
                      : std::make_unique<HttpClassicSender>(io.get_executor(),
                                                            HttpClassicSenderSettings{OwnPort(settings_.httpPort)})),
      sender_(settings_.senderForTest != nullptr ? *settings_.senderForTest : *httpSender_),
      websocketSubscribers_(io.get_executor(), StreamSettings(settings_.websocketPingInterval)),
      sseSubscribers_(io.get_executor(), StreamSettings(std::chrono::steady_clock::duration::zero())),
      classicSubscribers_(io.get_executor(), sender_, tasks_,
                          ClassicSubscriberSettings{settings_.limits.maxClassicSubscriptions,
                                                    settings_.limits.maxPushesInFlight, settings_.pushTimeLimit,
                                                    settings_.now, &metrics_}),
      classicBroadcaster_(classicSubscribers_), websocketBroadcaster_(websocketSubscribers_),
      sseBroadcaster_(sseSubscribers_),
      mivoStatusHandler_(statusQueue_, marks_, IntakeSettings{settings_.limits.maxBodySize, &metrics_}),
      classicHandler_(classicSubscribers_,
                      ClassicSubscriptionSettings{settings_.limits.maxBodySize, OwnPort(settings_.httpPort)}),
      websocketHandler_(websocketSubscribers_, StreamProtocol::Websocket,
                        StreamSubscriptionSettings{settings_.limits.descriptorReserve}),
      sseHandler_(sseSubscribers_, StreamProtocol::EventStream,
                  StreamSubscriptionSettings{settings_.limits.descriptorReserve}),
      metricsHandler_(metrics_),
      subscribersHandler_(websocketSubscribers_, sseSubscribers_), dashboard_{dashboardHandler_, subscribersHandler_},
      server_(
          io,
          [this](platform::http::ResponseWriter& writer, const platform::http::Request& request) {
              // Runs for requests after Start has made router_. The dashboard check comes before
              // the routing, so that a hidden path gets the same kind of answer as one that does
              // not exist.
              if (settings_.requestSeenForTest) settings_.requestSeenForTest(request);
              if (HiddenWithDashboardOff(access_, request)) return platform::mux::NotFound(writer);
              return router_->ServeHTTP(writer, request);
          },
          platform::http::ServerSettings{.readTimeout = settings_.readTimeout,
                                         .requestMemory = settings_.limits.maxRequestMemory,
                                         .descriptorReserve = settings_.limits.descriptorReserve,
                                         .listening = ListeningRecord(settings_.httpPort)})
{
    // The networks and the dashboard switch are in force from construction; the tokens follow in
    // Start, once their files have been read.
    access_.allowedNetworks.Set(settings_.allowedNetworks);
    access_.dashboard = settings_.dashboard;
    // These numbers are taken from the registries at the time of a scrape, so no code has to keep
    // them up to date when subscribers come and go.
    metrics_.AddScrapeHook([this](RelayMetrics& metrics) {
        metrics.SetClassicSubscriptions(classicSubscribers_.Count());
        metrics.SetSubscribers(StreamKind::Websocket, websocketSubscribers_.Listed());
        metrics.SetSubscribers(StreamKind::Sse, sseSubscribers_.Listed());
    });
    // Without a dispatch loop statuses would be taken in and go nowhere, so an unexpected end is a
    // panic unless the settings bring their own reaction.
    if (!settings_.dispatchLoopEnded) {
        settings_.dispatchLoopEnded = [](const platform::Error& why) {
            logging::Panic(logging::ErrorField(why), "dispatch loop ended unexpectedly");
        };
    }
}

// Stop ends the shard threads as well; this call covers a relay that is destroyed without it.
Relay::~Relay()
{
    // The subscribers' connections on these threads are closed by their owners' destruction, after.
    shardThreads_.Stop();
}

StreamSubscriberSettings Relay::StreamSettings(std::chrono::steady_clock::duration pingInterval)
{
    // Both stream registries get the same metrics and the same streamPlaces_, so they share those
    // objects and do not count apart. The ping interval is the one setting that differs between
    // them.
    StreamSubscriberSettings settings{.writeTimeLimit = settings_.websocketWriteTimeLimit,
                                      .now = settings_.now,
                                      .metrics = &metrics_,
                                      .places = &streamPlaces_,
                                      .maxBacklog = settings_.limits.maxSubscriberBacklog,
                                      .pingInterval = pingInterval};
    settings.shards = AllIoThreads(io_, shardThreads_);
    return settings;
}

// Returns the first failure, with the text to log and its cause, or no value when the relay runs.
// What can fail comes before the first task is spawned, so a failed start leaves no coroutine
// behind.
std::optional<Relay::StartFailure> Relay::Start()
{
    auto made = vx_health::NewRouter(settings_.serviceName);
    router_ = std::move(made.router);
    if (made.error) return StartFailure{"failed to initialise health http router", made.error};

    auth::RelayTokens tokens;
    // The tokens are in place before the routes are registered and the server listens, so no
    // request is judged by an empty set.
    if (auto failure = auth::ReadRelayTokens(settings_.auth, tokens))
        return StartFailure{failure->record, failure->cause};
    // Without producer tokens there are no names to count by.
    if (tokens.producers) metrics_.CountByProducer(tokens.producers->Names());
    access_.producerTokens.Set(tokens.producers);
    access_.subscriberTokens.Set(tokens.subscribers);

    routeGroup_ = RelayRouteGroup(mivoStatusHandler_, classicHandler_, websocketHandler_, sseHandler_, metricsHandler_,
                                  dashboard_, access_);
    if (platform::Error error = router_->RegisterGroup(routeGroup_.get())) {
        return StartFailure{"failed to register quorvel route group", error};
    }

    // The uplink is created here but not connected, as its topics need the unit's identity. It
    // must exist before the dispatch loop is spawned, which builds its list of broadcasters once;
    // statuses queue in it until StartUplink.
    if (settings_.mqttUplink) {
        auto uplinkSettings = ReadMqttUplinkSettings(*settings_.mqttUplink);
        if (!uplinkSettings) return StartFailure{"failed to set up the mqtt uplink", uplinkSettings.error()};
        mqttUplink_ = std::make_unique<MqttUplink>(std::move(*uplinkSettings), &metrics_);
        metrics_.AddScrapeHook(
            [this](RelayMetrics& metrics) { metrics.SetMqttQueueLength(mqttUplink_->QueueLength()); });
    }

    // One more than the shard threads, because the io thread writes subscribers too.
    logging::Info("{} io threads write the websocket and event stream subscribers",
                  shardThreads_.Executors().size() + 1);
    tasks_.Spawn(io_.get_executor(), dispatchLoop(), "dispatch loop");
    tasks_.Spawn(io_.get_executor(), sseSubscribers_.KeepAlive(), "sse keep-alive");
    // Each shard pings its own websocket subscribers, on its own thread; asleep while pings are off.
    for (std::size_t shard = 0; shard < websocketSubscribers_.Shards(); ++shard) {
        tasks_.Spawn(websocketSubscribers_.ShardExecutor(shard), websocketSubscribers_.WatchPeers(shard),
                     "websocket pings");
    }
    // With this switched off the rest of the relay runs, but no port is opened.
    if (settings_.listenForTest) tasks_.Spawn(io_.get_executor(), serveHttp(), "http server");
    return std::nullopt;
}

asio::awaitable<void> Relay::dispatchLoop()
{
    platform::Error why;
    try {
        // Pointers to members, so the relay has to outlive the loop; Stop waits for the tasks for
        // that reason too.
        std::vector<Broadcaster*> broadcasters{&classicBroadcaster_, &websocketBroadcaster_, &sseBroadcaster_};
        if (mqttUplink_) broadcasters.push_back(mqttUplink_.get());
        if (!settings_.dispatchStallForTest.empty()) {
            dispatchStall_ = std::make_unique<DispatchStallForTest>(settings_.dispatchStallForTest);
            // Put in front, so that the stall holds a status up before the real broadcasters see
            // it.
            broadcasters.insert(broadcasters.begin(), dispatchStall_.get());
        }
        co_await messageHandler(stopChannel_, statusQueue_, std::move(broadcasters), &metrics_, &dispatchHeartbeat_);
        // Reached when messageHandler returns without an exception, which counts as a failure too
        // unless the relay is stopping.
        why = platform::Error::New("ended without a stop");
    } catch (const std::exception& failure) {
        why = platform::Error::New(failure.what());
    }
    // Stop sets the flag before it closes the channel and cancels the tasks, so an end that it
    // caused is not reported.
    if (!stopping_) settings_.dispatchLoopEnded(why);
}

asio::awaitable<void> Relay::serveHttp()
{
    logging::Info("HTTP interface starting on port {}", settings_.httpPort);
    // Suspends for as long as the server runs. When it returns, the reason is logged and this
    // coroutine ends; the dispatch loop and the other tasks go on.
    platform::Error reason = co_await server_.ListenAndServe(settings_.httpPort);
    logging::Error(logging::ErrorField(reason), "http server exited with error");
}

// Works in two steps: networks, tokens, the dashboard switch and the ping interval change at once
// on the calling thread, and the limits follow when the io thread gets to the posted function. For
// a moment a request can meet the new tokens and the old limits. The function holds copies, since
// the settings are gone by the time it runs.
void Relay::Reload(LiveRelaySettings settings)
{
    access_.allowedNetworks.Set(settings.allowedNetworks);
    access_.producerTokens.Set(settings.tokens.producers);
    access_.subscriberTokens.Set(settings.tokens.subscribers);
    access_.dashboard = settings.dashboard;
    SetWebsocketPingInterval(settings.websocketPingInterval);
    // The handlers, the subscribers' registries and the server read these on the io thread only.
    asio::post(io_, [this, limits = settings.limits, producers = settings.tokens.producers] {
        // Statuses of a producer named only now are counted under its name from here on.
        if (producers) metrics_.CountByProducer(producers->Names());
        // The body limit applies to the status intake and to classic subscriptions alike, so both
        // handlers need the new value; leaving one out would keep its old limit until a restart.
        mivoStatusHandler_.SetMaxBodySize(limits.maxBodySize);
        classicHandler_.SetMaxBodySize(limits.maxBodySize);
        classicSubscribers_.SetLimits(limits.maxClassicSubscriptions, limits.maxPushesInFlight);
        websocketHandler_.SetDescriptorReserve(limits.descriptorReserve);
        sseHandler_.SetDescriptorReserve(limits.descriptorReserve);
        websocketSubscribers_.SetMaxBacklog(limits.maxSubscriberBacklog);
        sseSubscribers_.SetMaxBacklog(limits.maxSubscriberBacklog);
        server_.SetRequestMemory(limits.maxRequestMemory);
        server_.SetDescriptorReserve(limits.descriptorReserve);
    });
}

void Relay::StartUplink(const UnitIdentity& identity)
{
    // Without a configured uplink this does nothing, so the caller need not ask.
    if (mqttUplink_) mqttUplink_->Start(identity);
}

void Relay::SetDashboardUnit(const UnitIdentity& identity)
{
    // The unit's number goes first here, unlike in UnitIdentity, where the type does. All three
    // are strings, so a mix-up would compile.
    dashboardHandler_.SetUnit(identity.number, identity.type, identity.subtype);
}

// Blocks the calling thread, so it must not run on the io thread, which has to go on working to
// serve the closes, the posted function and the tasks waited for here.
void Relay::Stop(std::chrono::steady_clock::time_point deadline)
{
    // Set before anything is closed; otherwise dispatchLoop would report its own end as
    // unexpected.
    stopping_ = true;
    // Websocket subscribers hear that the relay goes away (1001) and event streams end, while the HTTP
    // server winds down; then they get a moment to answer, so that each sees a clean close rather than a
    // broken connection.
    websocketSubscribers_.GoAway();
    sseSubscribers_.GoAway();
    server_.Shutdown(deadline);
    // A second at most, less if the deadline is nearer: with 5 s left the wait is up to 1 s, with
    // 300 ms left up to 300 ms. It ends early once no stream subscriber is listed.
    const auto answersDue = std::min(deadline, std::chrono::steady_clock::now() + goingAwayAnswerTime);
    while (websocketSubscribers_.Listed() + sseSubscribers_.Listed() > 0 &&
           std::chrono::steady_clock::now() < answersDue) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Posted, so that the channel is closed on the thread where the dispatch loop uses it.
    asio::post(io_, [this] { stopChannel_.close(); });
    tasks_.Cancel();
    // The websocket ping tasks run on the shard threads, so those threads stop after this wait;
    // stopped earlier, they could not finish the tasks.
    tasks_.WaitUntil(deadline);
    shardThreads_.Stop();
    // After the dispatch loop: nothing queues any more.
    if (mqttUplink_ && !mqttUplink_->Stop(deadline)) {
        // Its thread still uses it; the process ends soon after a stop.
        (void)mqttUplink_.release();
    }
}

Relay::SubscriberCounts Relay::Subscribers()
{
    // Taken one after the other, so the three numbers need not belong to the same instant.
    return SubscriberCounts{websocketSubscribers_.Listed(), sseSubscribers_.Listed(), classicSubscribers_.Count()};
}

platform::Error Relay::CheckProgress(std::chrono::steady_clock::duration within)
{
    const auto now = std::chrono::steady_clock::now();
    // The answer concerns the probe from the call before, and a new one is posted for the next.
    // The argument within serves only the text here, so the calls should be that far apart for the
    // message to be true.
    if (auto silent = ioHeartbeats_.SilentThenProbe()) {
        return platform::Error::New(fmt::format("io thread {} has not run the probe posted {} ms ago", *silent,
                                                std::chrono::duration_cast<std::chrono::milliseconds>(within).count()));
    }
    // The io threads can be healthy while the loop is stuck on one status, for example behind a
    // broadcaster that does not finish, so it has a heartbeat of its own.
    if (!dispatchHeartbeat_.Progressing(now, within)) {
        return platform::Error::New(fmt::format("the dispatch loop has been busy with one status for {} ms or more",
                                                std::chrono::duration_cast<std::chrono::milliseconds>(within).count()));
    }
    return {};
}

void Relay::CloseStatusQueueForTest()
{
    // stopping_ stays down here, so if the dispatch loop ends because of this, its end goes to
    // dispatchLoopEnded as an unexpected one.
    asio::post(io_, [this] { statusQueue_.close(); });
}

} // namespace quorvel
