#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/error.hpp"
#include "platform/http/server.hpp"
#include "platform/io_heartbeats.hpp"
#include "platform/io_threads.hpp"
#include "platform/net/network_list.hpp"
#include "platform/task_group.hpp"
#include "quorvel/auth/relay_tokens.hpp"
#include "quorvel/broadcaster.hpp"
#include "quorvel/classic_sender.hpp"
#include "quorvel/classic_subscribers.hpp"
#include "quorvel/classic_subscriptions.hpp"
#include "quorvel/config.hpp"
#include "quorvel/dashboard_http_handler.hpp"
#include "quorvel/dispatch_heartbeat.hpp"
#include "quorvel/dispatch_stall_for_test.hpp"
#include "quorvel/metrics/metrics_http_handler.hpp"
#include "quorvel/metrics/relay_metrics.hpp"
#include "quorvel/mivo_status_http_handler.hpp"
#include "quorvel/mqtt_uplink.hpp"
#include "quorvel/relay_routes.hpp"
#include "quorvel/sse_subscribers.hpp"
#include "quorvel/status_marks.hpp"
#include "quorvel/status_queue.hpp"
#include "quorvel/stream_subscriptions.hpp"
#include "quorvel/subscribers_http_handler.hpp"
#include "quorvel/websocket_subscribers.hpp"
#include "vx_health/route_group.hpp"
#include "vx_health/router.hpp"

namespace quorvel {

struct RelaySettings {
    std::string serviceName = "quorvel";
    std::int64_t httpPort = defaultHttpPort; // 0: any free port
    RelayLimits limits;
    // Networks allowed to post statuses and register classic subscribers; none: everyone.
    std::shared_ptr<const platform::net::NetworkList> allowedNetworks;
    std::string pseudonym; // this relay's name in Via marks; empty: a random one
    // Every status also to an MQTT broker; its password file is read by Start.
    std::optional<MqttUplinkConfig> mqttUplink;
    // Tokens that producers and subscribers must present; the files are read by Start.
    AuthConfig auth;
    std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(5);
    std::chrono::steady_clock::duration websocketWriteTimeLimit = quorvel::websocketWriteTimeLimit;
    std::chrono::steady_clock::duration pushTimeLimit = quorvel::pushTimeLimit;
    // Websocket subscribers quiet for this long are pinged, and dropped when quiet for twice as long;
    // zero: never pinged. SetWebsocketPingInterval changes it while the relay runs.
    std::chrono::steady_clock::duration websocketPingInterval = std::chrono::seconds(defaultWebsocketPingIntervalInSec);
    StatusClock now = SteadyClock(); // for the age of the latest status
    // Threads that write websocket and event stream subscribers, the io_context's own thread among
    // them: one per core of the process's CPU set, at most this many when above 0.
    std::size_t ioThreads = 0;
    bool dashboard = false; // the built-in dashboard on GET /dashboard/, with GET /subscribers
    // Pushes go through this sender instead of HTTP; for tests and fuzzing.
    ClassicSender* senderForTest = nullptr;
    // False: no listening socket; the caller hands connections to HttpServer() (fuzzing).
    bool listenForTest = true;
    // Told of every request before it is routed (fuzzing).
    std::function<void(const platform::http::Request&)> requestSeenForTest;
    // A status whose payload contains this text holds the dispatch loop until it is cancelled; empty:
    // none does.
    std::string dispatchStallForTest;
    // Called when the dispatch loop ends without a stop; the default ends the process (panic), so that
    // the service manager starts it again rather than leave it taking statuses it never relays.
    std::function<void(const platform::Error& why)> dispatchLoopEnded;
};

// The settings the configuration file asks for (it has been checked when it was read).
RelaySettings RelaySettingsFromConfig(const ServiceConfig& config);

// What a reload changes while the relay runs, each for what comes next: requests, registrations, pushes,
// joins and accepts from then on. Connections and subscribers already there keep going as they are.
struct LiveRelaySettings {
    RelayLimits limits;
    std::shared_ptr<const platform::net::NetworkList> allowedNetworks; // none: everyone
    auth::RelayTokens tokens;                                          // a table absent: no token asked for
    bool dashboard = false;
    std::chrono::steady_clock::duration websocketPingInterval = std::chrono::seconds(defaultWebsocketPingIntervalInSec);
    // A further setting that a reload changes goes here, taken from the configuration in
    // LiveRelaySettingsFromConfig and put in place in Relay::Reload.
};

// The live settings the (checked) configuration asks for, with the tokens read from its files.
LiveRelaySettings LiveRelaySettingsFromConfig(const ServiceConfig& config, auth::RelayTokens tokens);

// The relay, assembled in one place (one thread runs the io_context; subscribers' connections are
// spread over it and the relay's own io threads): the status queue and the stop channel, the router with the health
// routes and the relay's route group, the status intake, the three kinds of subscribers with their
// endpoints, the dispatch loop and the HTTP server. Start runs it on the io_context; Stop ends it. The
// tasks it starts are tracked, so that after Stop none of them touches the relay any more.
class Relay {
public:
    Relay(boost::asio::io_context& io, RelaySettings settings);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Why the relay could not start: the record to log at panic severity and its cause.
    struct StartFailure {
        std::string record;
        platform::Error cause;
    };
    // Builds the routes, then starts the dispatch loop and the HTTP server task (which logs when it
    // starts listening and when serving ends, and keeps the relay up without HTTP if listening fails).
    std::optional<StartFailure> Start();

    // Puts the settings in place while the relay runs, from any thread after Start: who may use which
    // route at once (each request is judged by what is in place when it arrives), the limits by a post
    // to the io thread that serves the requests. Returns without waiting for that post.
    void Reload(LiveRelaySettings settings);

    // The unit's identity, known only after Start; the fleet uplink (if configured) connects with it.
    void StartUplink(const UnitIdentity& identity);
    // The unit the dashboard page names (call from any thread).
    void SetDashboardUnit(const UnitIdentity& identity);

    // Shuts the HTTP server down (requests in progress may finish until the deadline), ends the
    // dispatch loop, and cancels and waits for every task the relay started. Blocks: call it from a
    // thread that does not run the io_context.
    void Stop(std::chrono::steady_clock::time_point deadline);

    // The websocket ping interval from now on (zero: off); any thread, before or after Start.
    void SetWebsocketPingInterval(std::chrono::steady_clock::duration interval)
    {
        websocketSubscribers_.SetPingInterval(interval);
    }

    // Where the HTTP server listens, once it does.
    std::optional<boost::asio::ip::tcp::endpoint> LocalEndpoint() const { return server_.LocalEndpoint(); }
    platform::http::Server& HttpServer() { return server_; }
    // What GET /metrics answers; the caller adds the unit's identity and figures kept elsewhere.
    RelayMetrics& Metrics() { return metrics_; }

    struct SubscriberCounts {
        std::size_t websocket = 0;
        std::size_t eventStream = 0;
        std::size_t classic = 0;
    };
    // Any thread.
    SubscriberCounts Subscribers();

    // What has made no progress since the previous call, or nothing: an io thread (the io_context's own
    // or a shard's) that has not run the probe the previous call posted to it, or a dispatch loop that
    // has been busy with one status for `within` or longer. Posts new probes. Call it from one thread
    // that runs no io_context, about every `within`.
    platform::Error CheckProgress(std::chrono::steady_clock::duration within);

    // Ends the dispatch loop the way no stop does, to show what follows.
    void CloseStatusQueueForTest();
    // Tasks the relay started that have not ended yet.
    std::size_t RunningTasksForTest() const { return tasks_.Size(); }

private:
    // The websocket and event stream subscribers' settings: limits, metrics, shared places, shards and
    // the ping interval (zero for event streams, which cannot be pinged).
    StreamSubscriberSettings StreamSettings(std::chrono::steady_clock::duration pingInterval);
    boost::asio::awaitable<void> dispatchLoop();
    boost::asio::awaitable<void> serveHttp();

    boost::asio::io_context& io_;
    RelaySettings settings_;
    // Read by the routes: lives longer than they do.
    RouteAccess access_;
    std::atomic<bool> stopping_{false};
    // Declared before the subscribers, whose connections use their io_contexts: they go after them.
    platform::IoThreads shardThreads_;
    platform::IoHeartbeats ioHeartbeats_; // the io_context's thread first, then the shards'
    DispatchHeartbeat dispatchHeartbeat_;
    std::unique_ptr<DispatchStallForTest> dispatchStall_;
    platform::TaskGroup tasks_;
    RelayMetrics metrics_;

    StopChannel stopChannel_;
    StatusQueue statusQueue_;
    StatusMarks marks_;
    std::unique_ptr<HttpClassicSender> httpSender_;
    ClassicSender& sender_;

    SubscriberPlaces streamPlaces_; // websocket and event stream subscribers share the descriptor reserve
    WebsocketSubscribers websocketSubscribers_;
    SseSubscribers sseSubscribers_;
    ClassicSubscribers classicSubscribers_;
    SubscribersBroadcaster<ClassicSubscribers> classicBroadcaster_;
    SubscribersBroadcaster<StreamSubscribers> websocketBroadcaster_;
    SubscribersBroadcaster<StreamSubscribers> sseBroadcaster_;

    MivoStatusHttpHandler mivoStatusHandler_;
    ClassicSubscriptionHandler classicHandler_;
    StreamSubscriptionHandler websocketHandler_;
    StreamSubscriptionHandler sseHandler_;
    MetricsHttpHandler metricsHandler_;
    DashboardHttpHandler dashboardHandler_;
    SubscribersHttpHandler subscribersHandler_;
    DashboardHandlers dashboard_;
    std::unique_ptr<MqttUplink> mqttUplink_;

    std::unique_ptr<vx_health::Router> router_;
    std::unique_ptr<vx_health::RouteGroup> routeGroup_;
    platform::http::Server server_;
};

} // namespace quorvel
