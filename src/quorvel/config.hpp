#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/config.hpp"
#include "platform/error.hpp"

namespace quorvel {

inline constexpr std::int64_t defaultHttpPort = 5004;
inline constexpr std::int64_t defaultWebsocketPingIntervalInSec = 30;
inline constexpr std::int64_t maxWebsocketPingIntervalInSec = 86400; // a day: longer finds no dead peer

// The `chain_monitoring` section: an empty directory keeps the writer's default, an interval of 0 means 5 s.
struct ChainMonitoringConfig {
    std::string SpoolDirectory;
    std::int64_t Interval = 0; // seconds

    bool operator==(const ChainMonitoringConfig&) const = default;
};

// The `limits` section: bounds that keep a faulty or hostile device on the network from taking the
// relay's memory, descriptors or time. Absent or 0 means the default; each value is checked at start.
struct LimitsConfig {
    std::int64_t MaxBodySizeInKb = 0;          // status and registration bodies
    std::int64_t MaxClassicSubscriptions = 0;  // registered classic subscribers
    std::int64_t MaxPushesInFlight = 0;        // classic pushes under way at once
    std::int64_t DescriptorReserve = 0;        // descriptors kept free of websocket subscribers
    std::int64_t MaxRequestMemoryInMb = 0;     // headers and bodies being read, over all connections
    std::int64_t MaxSubscriberBacklogInKb = 0; // statuses waiting for one websocket or event stream subscriber
};

inline constexpr std::int64_t defaultMaxBodySizeInKb = 4096;
inline constexpr std::int64_t defaultMaxClassicSubscriptions = 256;
inline constexpr std::int64_t defaultMaxPushesInFlight = 64;
inline constexpr std::int64_t defaultDescriptorReserve = 128;
inline constexpr std::int64_t defaultMaxRequestMemoryInMb = 64;
inline constexpr std::int64_t defaultMaxSubscriberBacklogInKb = 4096;

// The limits in force: the configured ones with the defaults filled in.
struct RelayLimits {
    std::uint64_t maxBodySize = defaultMaxBodySizeInKb * 1024; // bytes
    std::size_t maxClassicSubscriptions = defaultMaxClassicSubscriptions;
    std::size_t maxPushesInFlight = defaultMaxPushesInFlight;
    std::size_t descriptorReserve = defaultDescriptorReserve;
    std::size_t maxRequestMemory = defaultMaxRequestMemoryInMb * 1024 * 1024;  // bytes
    std::size_t maxSubscriberBacklog = defaultMaxSubscriberBacklogInKb * 1024; // bytes
};
RelayLimits EffectiveLimits(const LimitsConfig& config);

// The `mqtt_uplink` section: every status also to an MQTT broker. Empty texts take the defaults made
// from the unit's identity (topic, client id) or mean "none".
struct MqttUplinkConfig {
    std::string BrokerUrl; // mqtt://host[:port] or mqtts://host[:port]
    std::string Topic;
    std::int64_t Qos = 1;
    bool Retain = true;
    std::string ClientId;
    std::int64_t KeepAliveInSec = 30;
    std::int64_t QueueSize = 1000;
    std::string Username;
    std::string PasswordFile;
    std::string CaFile;
    std::string CertFile;
    std::string KeyFile;

    bool operator==(const MqttUplinkConfig&) const = default;
};

// The `auth` section: files of "<name> <token>" lines; empty: no token asked for.
struct AuthConfig {
    std::string ProducerTokensFile;   // for POST and PUT on "/" and "/subscribe"
    std::string SubscriberTokensFile; // for GET on "/subscribe_ws" and "/subscribe_sse"
};

// Where a broker URL points.
struct BrokerAddress {
    std::string host;
    std::uint16_t port = 0;
    bool tls = false;
};
// mqtt:// (port 1883 unless given) or mqtts:// (8883), a host, and nothing after the port.
platform::Result<BrokerAddress> ParseBrokerUrl(std::string_view url);

// The whole configuration file.
struct ServiceConfig {
    logging::Config LoggingConfig;
    quorvel::ChainMonitoringConfig ChainMonitoringConfig;
    std::int64_t HttpPort = defaultHttpPort;
    quorvel::LimitsConfig LimitsConfig;
    // Networks (CIDR) allowed to post statuses and register classic subscribers; empty allows all.
    std::vector<std::string> AllowedNetworks;
    // The built-in dashboard page on GET /dashboard/.
    bool Dashboard = false;
    // Threads that write websocket and event stream subscribers: one per core the process may use, at
    // most this many when above 0. Read at start only.
    std::int64_t IoThreads = 0;
    // Websocket subscribers that have sent nothing for this long are pinged, and dropped after twice as
    // long; 0: never pinged.
    std::int64_t WebsocketPingIntervalInSec = defaultWebsocketPingIntervalInSec;
    // Absent (or an empty section): no uplink.
    std::optional<MqttUplinkConfig> MqttUplink;
    // Absent: everyone may post and subscribe (within the allowed networks).
    AuthConfig Auth;
};

// Decodes the configuration text strictly: unknown or repeated keys and values of the wrong kind are
// all reported together as "unmarshalling error: ...", one problem per line with its line number.
platform::Result<ServiceConfig> parseConfig(std::string_view bytes);

// Reads the whole file and parses it; a file that cannot be read gives the system's error naming the
// operation and the path ("open <path>: no such file or directory").
platform::Result<ServiceConfig> readConfigFromPath(const std::string& path);

// The start's record when readConfigFromPath fails for path; the error goes with it.
std::string ReadFailureMessage(const std::string& path);

} // namespace quorvel
