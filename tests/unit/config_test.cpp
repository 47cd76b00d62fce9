#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/yaml/document.hpp"
#include "platform/yaml/scalars.hpp"
#include "quorvel/config.hpp"

namespace {

using quorvel::ServiceConfig;

// One line per member, so that a mismatch shows which member differs.
std::string describe(const ServiceConfig& config)
{
    std::ostringstream out;
    const auto optionalText = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "absent"; };
    const auto optionalInt = [](const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "absent"; };
    out << "http_port " << config.HttpPort << "\n";
    out << "default_level \"" << config.LoggingConfig.DefaultLevel << "\"\n";
    out << "stdout_level \"" << config.LoggingConfig.StdoutLevel << "\"\n";
    for (const auto& file : config.LoggingConfig.LogFiles) {
        out << "log_file \"" << file.Filename << "\" level_filter " << optionalText(file.LevelFilter) << " size_limit "
            << optionalInt(file.SizeLimit) << "\n";
    }
    out << "spool_directory \"" << config.ChainMonitoringConfig.SpoolDirectory << "\"\n";
    out << "interval " << config.ChainMonitoringConfig.Interval << "\n";
    const auto& limits = config.LimitsConfig;
    out << "limits " << limits.MaxBodySizeInKb << " " << limits.MaxClassicSubscriptions << " "
        << limits.MaxPushesInFlight << " " << limits.DescriptorReserve << " " << limits.MaxRequestMemoryInMb << " "
        << limits.MaxSubscriberBacklogInKb << "\n";
    for (const auto& network : config.AllowedNetworks) out << "allowed_network \"" << network << "\"\n";
    out << "dashboard " << config.Dashboard << "\n";
    out << "io_threads " << config.IoThreads << "\n";
    out << "websocket_ping_interval_in_sec " << config.WebsocketPingIntervalInSec << "\n";
    if (const auto& m = config.MqttUplink) {
        out << "mqtt_uplink \"" << m->BrokerUrl << "\" topic \"" << m->Topic << "\" qos " << m->Qos << " retain "
            << m->Retain << " client_id \"" << m->ClientId << "\" keep_alive " << m->KeepAliveInSec << " queue "
            << m->QueueSize << " username \"" << m->Username << "\" password_file \"" << m->PasswordFile
            << "\" ca_file \"" << m->CaFile << "\" cert_file \"" << m->CertFile << "\" key_file \"" << m->KeyFile
            << "\"\n";
    }
    return out.str();
}

ServiceConfig withPort(std::int64_t port)
{
    ServiceConfig config;
    config.HttpPort = port;
    return config;
}

ServiceConfig withLogging(logging::Config logging)
{
    ServiceConfig config;
    config.LoggingConfig = std::move(logging);
    return config;
}

ServiceConfig withLogFiles(std::vector<logging::LogFile> files)
{
    return withLogging(logging::Config{"", "", std::move(files)});
}

ServiceConfig everyKeySet()
{
    ServiceConfig config;
    config.HttpPort = 8080;
    config.LoggingConfig.DefaultLevel = "debug";
    config.LoggingConfig.StdoutLevel = "warn";
    config.LoggingConfig.LogFiles = {
        {"/var/log/quorvel/quorvel.log", "info", 10},
        {"/var/log/quorvel/errors.log", "error", std::nullopt},
    };
    config.ChainMonitoringConfig.SpoolDirectory = "/tmp/spool";
    config.ChainMonitoringConfig.Interval = 30;
    return config;
}

ServiceConfig withUplink(quorvel::MqttUplinkConfig uplink)
{
    ServiceConfig config;
    config.MqttUplink = std::move(uplink);
    return config;
}

quorvel::MqttUplinkConfig uplinkTo(std::string brokerUrl)
{
    quorvel::MqttUplinkConfig uplink;
    uplink.BrokerUrl = std::move(brokerUrl);
    return uplink;
}

struct ValidCase {
    const char* name;
    std::string text;
    ServiceConfig expected;
};

const std::vector<ValidCase>& validCases()
{
    static const std::vector<ValidCase> cases = {
        {"empty text keeps the default port", "", ServiceConfig{}},
        {"comments only keep the default port", "# quorvel\n   # nothing here\n\n", ServiceConfig{}},
        {"an empty mapping keeps the default port", "{}\n", ServiceConfig{}},
        {"document start alone is a null document", "---\n", withPort(0)},
        {"tilde document is a null document", "~\n", withPort(0)},
        {"null word document is a null document", "--- null\n", withPort(0)},
        {"empty http_port is 0", "http_port:\n", withPort(0)},
        {"tilde http_port is 0", "http_port: ~\n", withPort(0)},
        {"NULL http_port is 0", "http_port: NULL\n", withPort(0)},
        {"leading zero is octal", "http_port: 05004\n", withPort(2564)},
        {"underscores are ignored", "http_port: 5_004\n", withPort(5004)},
        {"fraction is truncated", "http_port: 5004.9\n", withPort(5004)},
        {"negative fraction is truncated toward zero", "http_port: -5004.9\n", withPort(-5004)},
        {"exponent", "http_port: 1e3\n", withPort(1000)},
        {"hexadecimal", "http_port: 0x138C\n", withPort(5004)},
        {"binary", "http_port: 0b1\n", withPort(1)},
        {"explicit plus sign", "http_port: +80\n", withPort(80)},
        {"negative port passes", "http_port: -1\n", withPort(-1)},
        {"port above 65535 passes", "http_port: 70000\n", withPort(70000)},
        {"flow style document", "{http_port: 81}\n", withPort(81)},
        {"quoted key is the same key", "\"http_port\": 82\n", withPort(82)},
        {"every key set",
         "# full example\n"
         "http_port: 8080\n"
         "logging:\n"
         "  default_level: debug\n"
         "  stdout_level: warn\n"
         "  log_files:\n"
         "    - filename: /var/log/quorvel/quorvel.log\n"
         "      level_filter: info\n"
         "      size_limit_in_mb: 10\n"
         "    - filename: /var/log/quorvel/errors.log\n"
         "      level_filter: error\n"
         "chain_monitoring:\n"
         "  spool_directory: /tmp/spool\n"
         "  interval_in_sec: 30\n",
         everyKeySet()},
        {"log file without optional members", "logging:\n  log_files:\n    - filename: a.log\n",
         withLogFiles({{"a.log", std::nullopt, std::nullopt}})},
        {"given empty level_filter is present",
         "logging:\n  log_files:\n    - filename: a.log\n      level_filter: \"\"\n",
         withLogFiles({{"a.log", "", std::nullopt}})},
        {"null level_filter is absent", "logging:\n  log_files:\n    - filename: a.log\n      level_filter:\n",
         withLogFiles({{"a.log", std::nullopt, std::nullopt}})},
        {"tilde level_filter is absent", "logging:\n  log_files:\n    - {filename: a.log, level_filter: ~}\n",
         withLogFiles({{"a.log", std::nullopt, std::nullopt}})},
        {"given size 0 is present", "logging:\n  log_files:\n    - filename: a.log\n      size_limit_in_mb: 0\n",
         withLogFiles({{"a.log", std::nullopt, 0}})},
        {"null size is absent", "logging:\n  log_files:\n    - filename: a.log\n      size_limit_in_mb: null\n",
         withLogFiles({{"a.log", std::nullopt, std::nullopt}})},
        {"log files keep file order",
         "logging:\n  log_files:\n    - filename: b.log\n    - filename: a.log\n    - filename: b.log\n",
         withLogFiles({{"b.log", std::nullopt, std::nullopt},
                       {"a.log", std::nullopt, std::nullopt},
                       {"b.log", std::nullopt, std::nullopt}})},
        {"null item is an empty log file", "logging:\n  log_files:\n    -\n    - filename: a.log\n",
         withLogFiles({{"", std::nullopt, std::nullopt}, {"a.log", std::nullopt, std::nullopt}})},
        {"alias repeats a log file",
         "logging:\n  log_files:\n    - &file {filename: a.log, size_limit_in_mb: 2}\n    - *file\n",
         withLogFiles({{"a.log", std::nullopt, 2}, {"a.log", std::nullopt, 2}})},
        {"null log_files is empty", "logging:\n  log_files: ~\n", ServiceConfig{}},
        {"empty flow log_files", "logging:\n  log_files: []\n", ServiceConfig{}},
        {"null sections are empty", "logging:\nchain_monitoring: null\n", ServiceConfig{}},
        {"number text stays as written", "logging:\n  default_level: 5\n  stdout_level: 05.0\n",
         withLogging({"5", "05.0", {}})},
        {"boolean word stays as written", "logging:\n  default_level: yes\n  stdout_level: Off\n",
         withLogging({"yes", "Off", {}})},
        {"quoted null word is text", "logging:\n  default_level: 'null'\n  stdout_level: nULL\n",
         withLogging({"null", "nULL", {}})},
        {"null text is empty", "logging:\n  default_level: ~\n  stdout_level:\n", ServiceConfig{}},
        {"block text keeps its line break", "logging:\n  default_level: |\n    info\n",
         withLogging({"info\n", "", {}})},
        {"negative interval passes", "chain_monitoring:\n  interval_in_sec: -5\n",
         [] {
             ServiceConfig config;
             config.ChainMonitoringConfig.Interval = -5;
             return config;
         }()},
        {"every limit and allowed networks",
         "limits:\n  max_body_size_in_kb: 64\n  max_classic_subscriptions: 0x10\n  max_pushes_in_flight: 4\n"
         "  descriptor_reserve: 0\n  max_request_memory_in_mb: 16\n  max_subscriber_backlog_in_kb: 512\n"
         "allowed_networks: [10.0.0.0/8, '::1', 192.0.2.7]\n",
         [] {
             ServiceConfig config;
             config.LimitsConfig = {64, 16, 4, 0, 16, 512};
             config.AllowedNetworks = {"10.0.0.0/8", "::1", "192.0.2.7"};
             return config;
         }()},
        {"empty limits and networks", "limits:\nallowed_networks: []\n", ServiceConfig{}},
        {"dashboard on", "dashboard: yes\n",
         [] {
             ServiceConfig config;
             config.Dashboard = true;
             return config;
         }()},
        {"dashboard off or empty", "dashboard: false\n", ServiceConfig{}},
        {"io threads", "io_threads: 2\n",
         [] {
             ServiceConfig config;
             config.IoThreads = 2;
             return config;
         }()},
        {"dashboard empty", "dashboard:\n", ServiceConfig{}},
        {"websocket pings every 5 s", "websocket_ping_interval_in_sec: 5\n",
         [] {
             ServiceConfig config;
             config.WebsocketPingIntervalInSec = 5;
             return config;
         }()},
        {"websocket pings off", "websocket_ping_interval_in_sec: 0\n",
         [] {
             ServiceConfig config;
             config.WebsocketPingIntervalInSec = 0;
             return config;
         }()},
        {"websocket ping interval empty is the default", "websocket_ping_interval_in_sec:\n", ServiceConfig{}},
        {"empty mqtt uplink section is no uplink", "mqtt_uplink:\n", ServiceConfig{}},
        {"mqtt uplink takes the defaults", "mqtt_uplink:\n  broker_url: mqtt://broker.example\n",
         withUplink(uplinkTo("mqtt://broker.example"))},
        {"mqtt uplink with every key",
         "mqtt_uplink:\n"
         "  broker_url: mqtts://broker.example:8884\n"
         "  topic: fleet/unit7\n"
         "  qos: 0\n"
         "  retain: off\n"
         "  client_id: unit7\n"
         "  keep_alive_in_sec: 5\n"
         "  queue_size: 1\n"
         "  username: unit7\n"
         "  password_file: /etc/quorvel/mqtt-password\n"
         "  ca_file: /etc/quorvel/ca.pem\n"
         "  cert_file: /etc/quorvel/unit.pem\n"
         "  key_file: /etc/quorvel/unit.key\n",
         withUplink({"mqtts://broker.example:8884", "fleet/unit7", 0, false, "unit7", 5, 1, "unit7",
                     "/etc/quorvel/mqtt-password", "/etc/quorvel/ca.pem", "/etc/quorvel/unit.pem",
                     "/etc/quorvel/unit.key"})},
        {"retain in another boolean word", "mqtt_uplink:\n  broker_url: mqtt://[::1]:1\n  retain: N\n",
         [] {
             auto uplink = uplinkTo("mqtt://[::1]:1");
             uplink.Retain = false;
             return withUplink(uplink);
         }()},
    };
    return cases;
}

TEST(ParseConfig, LimitsInForceFillInTheDefaults)
{
    const quorvel::RelayLimits defaults = quorvel::EffectiveLimits({});
    EXPECT_EQ(ServiceConfig{}.WebsocketPingIntervalInSec, 30); // absent: pings on
    EXPECT_EQ(defaults.maxBodySize, 4096u * 1024);
    EXPECT_EQ(defaults.maxClassicSubscriptions, 256u);
    EXPECT_EQ(defaults.maxPushesInFlight, 64u);
    EXPECT_EQ(defaults.descriptorReserve, 128u);
    EXPECT_EQ(defaults.maxRequestMemory, 64u << 20);
    EXPECT_EQ(defaults.maxSubscriberBacklog, 4096u * 1024);
    const quorvel::RelayLimits set = quorvel::EffectiveLimits({1, 2, 3, 4, 5, 6});
    EXPECT_EQ(set.maxBodySize, 1024u);
    EXPECT_EQ(set.maxClassicSubscriptions, 2u);
    EXPECT_EQ(set.maxPushesInFlight, 3u);
    EXPECT_EQ(set.descriptorReserve, 4u);
    EXPECT_EQ(set.maxRequestMemory, 5u << 20);
    EXPECT_EQ(set.maxSubscriberBacklog, 6u * 1024);
}

TEST(ParseConfig, ValidDocumentsGiveTheirRecord)
{
    for (const auto& c : validCases()) {
        SCOPED_TRACE(c.name);
        const auto result = quorvel::parseConfig(c.text);
        ASSERT_TRUE(result.ok()) << result.error().Text();
        EXPECT_EQ(describe(*result), describe(c.expected));
    }
}

TEST(ParseConfig, BrokerUrlsGiveHostPortAndTls)
{
    struct Case {
        const char* url;
        const char* host;
        std::uint16_t port;
        bool tls;
    };
    for (const Case& c :
         {Case{"mqtt://broker.example", "broker.example", 1883, false},
          Case{"mqtts://broker.example", "broker.example", 8883, true},
          Case{"mqtts://127.0.0.1:8884/", "127.0.0.1", 8884, true}, Case{"mqtt://[::1]:1", "::1", 1, false},
          Case{"MQTT://Broker:65535", "Broker", 65535, false}, Case{"mqtt://b:01883", "b", 1883, false}}) {
        SCOPED_TRACE(c.url);
        const auto address = quorvel::ParseBrokerUrl(c.url);
        ASSERT_TRUE(address.ok()) << address.error().Text();
        EXPECT_EQ(address->host, c.host);
        EXPECT_EQ(address->port, c.port);
        EXPECT_EQ(address->tls, c.tls);
    }
}

struct InvalidCase {
    const char* name;
    std::string text;
    std::vector<std::string> mustContain;
};

const std::vector<InvalidCase>& invalidCases()
{
    static const std::vector<InvalidCase> cases = {
        {"unknown top-level key", "http_port: 80\nbogus: 1\n", {"line 2: bogus: unknown key"}},
        {"key case matters", "Http_Port: 80\n", {"line 1: Http_Port: unknown key"}},
        {"unknown logging key", "logging:\n  level: info\n", {"line 2: logging.level: unknown key"}},
        {"unknown log file key",
         "logging:\n  log_files:\n    - filename: a.log\n      rotate: true\n",
         {"line 4: logging.log_files[0].rotate: unknown key"}},
        {"unknown chain monitoring key",
         "chain_monitoring:\n  interval: 5\n",
         {"line 2: chain_monitoring.interval: unknown key"}},
        {"repeated key with equal values",
         "http_port: 80\nhttp_port: 80\n",
         {"line 2: http_port: repeated key (first given on line 1)"}},
        {"repeated nested key",
         "logging:\n  default_level: info\n  default_level: info\n",
         {"line 3: logging.default_level: repeated key"}},
        {"repeated section", "logging: {}\nlogging: {}\n", {"line 2: logging: repeated key"}},
        {"repeated key in a log file",
         "logging:\n  log_files:\n    - filename: a.log\n      filename: b.log\n",
         {"line 4: logging.log_files[0].filename: repeated key (first given on line 3)"}},
        {"repeated key in chain monitoring",
         "chain_monitoring:\n  interval_in_sec: 1\n  interval_in_sec: 1\n",
         {"line 3: chain_monitoring.interval_in_sec: repeated key (first given on line 2)"}},
        {"repeated key in a flow mapping",
         "{http_port: 1, http_port: 2}\n",
         {"line 1: http_port: repeated key (first given on line 1)"}},
        {"unknown key in a second log file",
         "logging:\n  log_files:\n    - filename: a.log\n    - {filename: b, x: 1}\n",
         {"line 4: logging.log_files[1].x: unknown key"}},
        {"double-quoted integer", "http_port: \"5004\"\n", {"line 1: http_port: expected an integer", "\"5004\""}},
        {"single-quoted integer", "http_port: '5004'\n", {"line 1: http_port: expected an integer"}},
        {"block text integer", "http_port: |\n  5004\n", {"line 1: http_port: expected an integer"}},
        {"boolean integer", "http_port: true\n", {"line 1: http_port:", "boolean true"}},
        {"short boolean integer",
         "logging:\n  log_files:\n    - size_limit_in_mb: Y\n",
         {"line 3: logging.log_files[0].size_limit_in_mb:", "boolean Y"}},
        {"word for integer",
         "chain_monitoring:\n  interval_in_sec: five\n",
         {"line 2: chain_monitoring.interval_in_sec: not an integer"}},
        {"infinity for integer", "http_port: .inf\n", {"line 1: http_port: not an integer"}},
        {"nine is no octal digit", "http_port: 09\n", {"line 1: http_port: not an integer"}},
        {"integer above range", "http_port: 9223372036854775808\n", {"line 1: http_port: integer out of range"}},
        {"integer below range", "http_port: -9223372036854775809\n", {"line 1: http_port: integer out of range"}},
        {"hexadecimal above range", "http_port: 0x8000000000000000\n", {"line 1: http_port: integer out of range"}},
        {"exponent above range", "http_port: 1e19\n", {"line 1: http_port: integer out of range"}},
        {"mapping for integer", "http_port:\n  port: 1\n", {"line 2: http_port: expected an integer, found a mapping"}},
        {"sequence for integer", "http_port: [5004]\n", {"line 1: http_port: expected an integer, found a sequence"}},
        {"quoted interval",
         "chain_monitoring:\n  interval_in_sec: \"5\"\n",
         {"line 2: chain_monitoring.interval_in_sec: expected an integer, found quoted text \"5\""}},
        {"boolean interval",
         "chain_monitoring:\n  interval_in_sec: off\n",
         {"line 2: chain_monitoring.interval_in_sec: expected an integer, found the boolean off"}},
        {"block sequence for size limit",
         "logging:\n  log_files:\n    - size_limit_in_mb:\n        - 5\n",
         {"line 4: logging.log_files[0].size_limit_in_mb: expected an integer, found a sequence"}},
        {"quoted size limit",
         "logging:\n  log_files:\n    - size_limit_in_mb: '5'\n",
         {"line 3: logging.log_files[0].size_limit_in_mb: expected an integer, found quoted text \"5\""}},
        {"size limit above range",
         "logging:\n  log_files:\n    - size_limit_in_mb: 0x1_0000_0000_0000_0000\n",
         {"line 3: logging.log_files[0].size_limit_in_mb: integer out of range"}},
        {"mapping for stdout_level",
         "logging:\n  stdout_level: {x: 1}\n",
         {"line 2: logging.stdout_level: expected a text, found a mapping"}},
        {"sequence for filename",
         "logging:\n  log_files:\n    - filename: [a.log]\n",
         {"line 3: logging.log_files[0].filename: expected a text, found a sequence"}},
        {"mapping for level_filter",
         "logging:\n  log_files:\n    - filename: a.log\n      level_filter: {a: b}\n",
         {"line 4: logging.log_files[0].level_filter: expected a text, found a mapping"}},
        {"mapping for text",
         "logging:\n  default_level:\n    name: info\n",
         {"line 3: logging.default_level: expected a text, found a mapping"}},
        {"sequence for text",
         "chain_monitoring:\n  spool_directory: [a, b]\n",
         {"line 2: chain_monitoring.spool_directory: expected a text, found a sequence"}},
        {"sequence for mapping",
         "logging:\n  - default_level: info\n",
         {"line 2: logging: expected a mapping, found a sequence"}},
        {"scalar for mapping", "chain_monitoring: fast\n", {"line 1: chain_monitoring: expected a mapping"}},
        {"quoted empty text for mapping", "logging: ''\n", {"line 1: logging: expected a mapping"}},
        {"scalar for sequence", "logging:\n  log_files: a.log\n", {"line 2: logging.log_files: expected a sequence"}},
        {"mapping for sequence",
         "logging:\n  log_files:\n    filename: a.log\n",
         {"line 3: logging.log_files: expected a sequence, found a mapping"}},
        {"scalar for log file",
         "logging:\n  log_files:\n    - a.log\n",
         {"line 3: logging.log_files[0]: expected a mapping"}},
        {"sequence for log file",
         "logging:\n  log_files:\n    - filename: a.log\n    - [b.log]\n",
         {"line 4: logging.log_files[1]: expected a mapping, found a sequence"}},
        {"sequence for chain monitoring",
         "chain_monitoring:\n  - interval_in_sec: 5\n",
         {"line 2: chain_monitoring: expected a mapping, found a sequence"}},
        {"sequence at the top", "- http_port\n- 80\n", {"line 1: document: expected a mapping, found a sequence"}},
        {"scalar at the top", "quorvel\n", {"line 1: document: expected a mapping"}},
        {"sequence as key", "? [http_port]\n: 80\n", {"line 1: document: a key must be a scalar, found a sequence"}},
        {"recursive alias", "&top {logging: *top}\n", {"line 1: logging.logging: unknown key"}},
        {"unclosed quote",
         "http_port: 80\nlogging:\n  default_level: \"info\nchain_monitoring: {}\n",
         {"unmarshalling error: yaml: line 5:", "quoted scalar", "line 3"}},
        {"unclosed flow sequence",
         "logging:\n  log_files: [\n    {filename: a}\n",
         {"unmarshalling error: yaml: line 4:"}},
        {"tab indentation", "logging:\n\tdefault_level: info\n", {"unmarshalling error: yaml: line 2:"}},
        {"undefined alias", "http_port: *port\n", {"unmarshalling error: yaml: line 1:", "undefined alias"}},
        {"invalid utf-8", "http_port: 80\nlogging: \xff\n", {"unmarshalling error: yaml: line 2:", "utf-8"}},
        {"negative limit",
         "limits:\n  max_pushes_in_flight: -1\n",
         {"line 2: limits.max_pushes_in_flight: must not be negative"}},
        {"negative request memory",
         "limits:\n  max_request_memory_in_mb: -16\n",
         {"line 2: limits.max_request_memory_in_mb: must not be negative"}},
        {"request memory beyond any use",
         "limits:\n  max_request_memory_in_mb: 0x7fffffffffffffff\n",
         {"line 2: limits.max_request_memory_in_mb: too large"}},
        {"negative io threads", "io_threads: -1\n", {"line 1: io_threads: must not be negative"}},
        {"negative websocket ping interval",
         "websocket_ping_interval_in_sec: -1\n",
         {"line 1: websocket_ping_interval_in_sec: must be from 0 to 86400"}},
        {"websocket ping interval beyond a day",
         "websocket_ping_interval_in_sec: 86401\n",
         {"line 1: websocket_ping_interval_in_sec: must be from 0 to 86400"}},
        {"negative subscriber backlog",
         "limits:\n  max_subscriber_backlog_in_kb: -1\n",
         {"line 2: limits.max_subscriber_backlog_in_kb: must not be negative"}},
        {"limit beyond any use",
         "limits:\n  max_body_size_in_kb: 0x7fffffffffffffff\n",
         {"line 2: limits.max_body_size_in_kb: too large"}},
        {"unknown limit",
         "limits:\n  max_websocket_subscribers: 5\n",
         {"line 2: limits.max_websocket_subscribers: unknown key"}},
        {"invalid network",
         "allowed_networks:\n  - 10.0.0.0/8\n  - 10.0.0.0/33\n",
         {"line 3: allowed_networks[1]: invalid network \"10.0.0.0/33\""}},
        {"network list as text", "allowed_networks: 10.0.0.0/8\n", {"line 1: allowed_networks: expected a sequence"}},
        {"dashboard as text", "http_port: 1\ndashboard: \"true\"\n", {"line 2: dashboard: expected a boolean"}},
        {"dashboard as number", "dashboard: 1\n", {"line 1: dashboard: expected a boolean, found 1"}},
        {"mqtt uplink without a broker", "mqtt_uplink:\n  qos: 1\n", {"line 2: mqtt_uplink.broker_url: missing"}},
        {"mqtt uplink with an unknown key",
         "mqtt_uplink:\n  broker_url: mqtt://b\n  password: secret\n",
         {"line 3: mqtt_uplink.password: unknown key"}},
        {"broker url of another scheme",
         "mqtt_uplink:\n  broker_url: http://broker:1883\n",
         {"line 2: mqtt_uplink.broker_url: expected mqtt://host[:port] or mqtts://host[:port]"}},
        {"broker url with a path",
         "mqtt_uplink:\n  broker_url: mqtt://broker/status\n",
         {"line 2: mqtt_uplink.broker_url: expected mqtt://host[:port]"}},
        {"broker url without a host",
         "mqtt_uplink:\n  broker_url: mqtt://:1883\n",
         {"line 2: mqtt_uplink.broker_url: expected"}},
        {"broker url with credentials",
         "mqtt_uplink:\n  broker_url: mqtt://unit:secret@broker\n",
         {"line 2: mqtt_uplink.broker_url: expected"}},
        {"broker port 0",
         "mqtt_uplink:\n  broker_url: mqtt://broker:0\n",
         {"line 2: mqtt_uplink.broker_url: port must be"}},
        {"broker port above 65535",
         "mqtt_uplink:\n  broker_url: mqtt://broker:65536\n",
         {"line 2: mqtt_uplink.broker_url: port must be"}},
        // Numbers that a 16-bit port would wrap into a valid one (81419 is 15883 + 65536).
        {"broker port that wraps",
         "mqtt_uplink:\n  broker_url: mqtt://broker:81419\n",
         {"line 2: mqtt_uplink.broker_url: port must be from 1 to 65535"}},
        {"broker port far beyond 64 bits",
         "mqtt_uplink:\n  broker_url: mqtts://broker:18446744073709553499\n",
         {"line 2: mqtt_uplink.broker_url: port must be from 1 to 65535"}},
        {"broker port left empty",
         "mqtt_uplink:\n  broker_url: 'mqtt://broker:'\n",
         {"line 2: mqtt_uplink.broker_url: port must be from 1 to 65535"}},
        {"qos 2", "mqtt_uplink:\n  broker_url: mqtt://b\n  qos: 2\n", {"line 3: mqtt_uplink.qos: must be from 0 to 1"}},
        {"retain not a boolean",
         "mqtt_uplink:\n  broker_url: mqtt://b\n  retain: always\n",
         {"line 3: mqtt_uplink.retain: expected a boolean"}},
        {"keep-alive below the library's least",
         "mqtt_uplink:\n  broker_url: mqtt://b\n  keep_alive_in_sec: 4\n",
         {"line 3: mqtt_uplink.keep_alive_in_sec: must be from 5 to 65535"}},
        {"empty queue",
         "mqtt_uplink:\n  broker_url: mqtt://b\n  queue_size: 0\n",
         {"line 3: mqtt_uplink.queue_size: must be from 1 to 1000000"}},
        {"topic with a wildcard",
         "mqtt_uplink:\n  broker_url: mqtt://b\n  topic: mivo/+/status\n",
         {"line 3: mqtt_uplink.topic: must not hold the wildcards + or #"}},
        {"client certificate without its key",
         "mqtt_uplink:\n  broker_url: mqtts://b\n  cert_file: unit.pem\n",
         {"line 3: mqtt_uplink: cert_file and key_file go together"}},
        {"mqtt uplink as text", "mqtt_uplink: mqtt://b\n", {"line 1: mqtt_uplink: expected a mapping"}},
    };
    return cases;
}

TEST(ParseConfig, InvalidDocumentsNameTheirProblem)
{
    for (const auto& c : invalidCases()) {
        SCOPED_TRACE(c.name);
        const auto result = quorvel::parseConfig(c.text);
        ASSERT_FALSE(result.ok()) << describe(*result);
        const std::string& text = result.error().Text();
        EXPECT_EQ(text.rfind("unmarshalling error: yaml: ", 0), 0u) << text;
        for (const auto& part : c.mustContain) {
            // Library texts differ in letter case only where they are not ours.
            std::string lowerText = text;
            for (char& ch : lowerText) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_TRUE(text.find(part) != std::string::npos || lowerText.find(part) != std::string::npos)
                << "missing \"" << part << "\" in:\n"
                << text;
        }
    }
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(ParseConfig, AllProblemsAreListedEachWithItsLine)
{
    const std::string text = "http_port: \"80\"\n"           // 1
                             "logging:\n"                    // 2
                             "  default_level: [debug]\n"    // 3
                             "  log_files:\n"                // 4
                             "    - filename: a.log\n"       // 5
                             "      size_limit_in_mb: yes\n" // 6
                             "      colour: red\n"           // 7
                             "chain_monitoring:\n"           // 8
                             "  interval_in_sec: 0x\n"       // 9
                             "Http_Port: 1\n"                // 10
                             "http_port: 81\n";              // 11
    const auto result = quorvel::parseConfig(text);
    ASSERT_FALSE(result.ok());
    const std::vector<std::string> expected = {
        "unmarshalling error: yaml: decoding errors:",
        "  line 1: http_port: expected an integer, found quoted text \"80\"",
        "  line 3: logging.default_level: expected a text, found a sequence",
        "  line 6: logging.log_files[0].size_limit_in_mb: expected an integer, found the boolean yes",
        "  line 7: logging.log_files[0].colour: unknown key",
        "  line 9: chain_monitoring.interval_in_sec: not an integer: 0x",
        "  line 10: Http_Port: unknown key",
        "  line 11: http_port: repeated key (first given on line 1)",
    };
    EXPECT_EQ(linesOf(result.error().Text()), expected);
}

TEST(ParseConfig, ProblemsAreInLineOrderEvenThroughAliases)
{
    // The alias on line 4 brings back the mapping of line 1, whose unknown key is reported on line 1.
    const auto result = quorvel::parseConfig("http_port: &p {bad: 1}\n"
                                             "logging:\n"
                                             "  bogus: 1\n"
                                             "chain_monitoring: *p\n");
    ASSERT_FALSE(result.ok());
    const std::vector<std::string> expected = {
        "unmarshalling error: yaml: decoding errors:",
        "  line 1: http_port: expected an integer, found a mapping",
        "  line 1: chain_monitoring.bad: unknown key",
        "  line 3: logging.bogus: unknown key",
    };
    EXPECT_EQ(linesOf(result.error().Text()), expected);
}

TEST(ParseConfig, SyntaxErrorIsReportedAlone)
{
    // The unknown key comes before the syntax error, yet only the syntax error is reported.
    const auto result = quorvel::parseConfig("bogus: 1\nhttp_port: [80\n");
    ASSERT_FALSE(result.ok());
    const std::string& text = result.error().Text();
    EXPECT_EQ(linesOf(text).size(), 1u) << text;
    EXPECT_EQ(text.find("bogus"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("unmarshalling error: yaml: line 3: did not find expected ',' or ']'", 0), 0u) << text;
}

TEST(ParseConfig, ProblemTextsStayOnOneLine)
{
    const auto result = quorvel::parseConfig("http_port: \"80\\n81\"\n");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(linesOf(result.error().Text()).size(), 2u) << result.error().Text();
    EXPECT_NE(result.error().Text().find("\"80\\n81\""), std::string::npos) << result.error().Text();
}

struct IntegerCase {
    const char* text;
    std::optional<std::int64_t> expected; // nullopt: an error
    const char* error = "";
};

TEST(YamlScalars, ParseInt64ReadsYaml11IntegersExactly)
{
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const std::vector<IntegerCase> cases = {
        {"0", 0},
        {"-0", 0},
        {"+12", 12},
        {"1_000_000", 1000000},
        {"017", 15},
        {"-017", -15},
        {"0x1F", 31},
        {"0xff", 255},
        {"-0x10", -16},
        {"0b101", 5},
        {"0b1_0", 2},
        {"9223372036854775807", max},
        {"-9223372036854775808", min},
        {"0x7fffffffffffffff", max},
        {"-0x8000000000000000", min},
        {"1.5e3", 1500},
        {"1E3", 1000},
        {"2.5e+2", 250},
        {"1e-3", 0},
        {".5", 0},
        {"-0.5", 0},
        {"5004.", 5004},
        {"012.5", 12},
        {"0e99999999999999999", 0},
        {"9223372036854775807.9", max},
        {"-9223372036854775808.9", min},
        {"922337203685477580.79e1", max},
        {"9223372036854775808", std::nullopt, "integer out of range"},
        {"-9223372036854775809", std::nullopt, "integer out of range"},
        {"0xffffffffffffffff", std::nullopt, "integer out of range"},
        {"0b1000000000000000000000000000000000000000000000000000000000000000", std::nullopt, "integer out of range"},
        {"99999999999999999999999", std::nullopt, "integer out of range"},
        {"1e999999999999", std::nullopt, "integer out of range"},
        {"9.3e18", std::nullopt, "integer out of range"},
        {"", std::nullopt, "not an integer"},
        {"08", std::nullopt, "not an integer"},
        {"0x", std::nullopt, "not an integer"},
        {"0X10", std::nullopt, "not an integer"},
        {"0b2", std::nullopt, "not an integer"},
        {"1e", std::nullopt, "not an integer"},
        {"1.2.3", std::nullopt, "not an integer"},
        {".", std::nullopt, "not an integer"},
        {"_1", std::nullopt, "not an integer"},
        {"+-1", std::nullopt, "not an integer"},
        {"1:30", std::nullopt, "not an integer"},
        {"12abc", std::nullopt, "not an integer"},
        {".inf", std::nullopt, "not an integer"},
        {"-.Inf", std::nullopt, "not an integer"},
        {".nan", std::nullopt, "not an integer"},
        {"true", std::nullopt, "not an integer"},
        {"off", std::nullopt, "not an integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = platform::yaml::ParseInt64(c.text);
        if (c.expected) {
            ASSERT_TRUE(result.ok()) << result.error().Text();
            EXPECT_EQ(*result, *c.expected);
        } else {
            ASSERT_FALSE(result.ok()) << *result;
            EXPECT_EQ(result.error().Text(), c.error);
        }
    }
}

TEST(YamlScalars, BooleanWordsInEverySpelling)
{
    for (const char* word : {"y",    "Y",    "yes",   "Yes",   "YES",   "n",  "N",  "no", "No",  "NO",  "true",
                             "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"}) {
        EXPECT_TRUE(platform::yaml::IsBool(word)) << word;
    }
    for (const char* word : {"yES", "tRUE", "1", "", "enabled"}) {
        EXPECT_FALSE(platform::yaml::IsBool(word)) << word;
    }
}

TEST(YamlDocument, KeepsStylesLinesAndRepeatedKeys)
{
    const auto document = platform::yaml::LoadDocument("a: plain\n\na: 'single'\nb: \"double\"\nc: |\n  x\nd: ~\n");
    ASSERT_TRUE(document.ok()) << document.error().Text();
    const platform::yaml::Node* root = document->Root();
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->kind, platform::yaml::NodeKind::Mapping);
    ASSERT_EQ(root->pairs.size(), 5u);
    EXPECT_EQ(root->pairs[0].key->value, "a");
    EXPECT_EQ(root->pairs[1].key->value, "a");
    EXPECT_EQ(root->pairs[1].key->line, 3u);
    EXPECT_EQ(root->pairs[0].value->style, platform::yaml::ScalarStyle::Plain);
    EXPECT_EQ(root->pairs[1].value->style, platform::yaml::ScalarStyle::SingleQuoted);
    EXPECT_EQ(root->pairs[2].value->style, platform::yaml::ScalarStyle::DoubleQuoted);
    EXPECT_EQ(root->pairs[3].value->style, platform::yaml::ScalarStyle::Literal);
    EXPECT_EQ(root->pairs[3].value->value, "x\n");
    EXPECT_TRUE(platform::yaml::IsNull(*root->pairs[4].value));
    EXPECT_FALSE(platform::yaml::IsNull(*root->pairs[1].value));
}

TEST(YamlDocument, NoRootForCommentsAndAliasIsTheSameNode)
{
    const auto empty = platform::yaml::LoadDocument("# only a comment\n");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->Root(), nullptr);

    auto shared = platform::yaml::LoadDocument("- &x {k: v}\n- *x\n");
    ASSERT_TRUE(shared.ok());
    ASSERT_EQ(shared->Root()->items.size(), 2u);
    EXPECT_EQ(shared->Root()->items[0], shared->Root()->items[1]);

    // Moving the document keeps its nodes where they are.
    const platform::yaml::Document moved = std::move(shared).value();
    ASSERT_EQ(moved.Root()->items.size(), 2u);
    EXPECT_EQ(moved.Root()->items[0]->pairs[0].value->value, "v");
}

// A fresh directory under the system's temporary directory, removed afterwards.
class ReadConfigFromPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    std::filesystem::path dir_;
};

TEST_F(ReadConfigFromPath, MissingFileNamesOpenAndPath)
{
    const std::string path = (dir_ / "missing.yml").string();
    const auto result = quorvel::readConfigFromPath(path);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Text(), "open " + path + ": no such file or directory");
}

TEST_F(ReadConfigFromPath, DirectoryNamesReadAndPath)
{
    const auto result = quorvel::readConfigFromPath(dir_.string());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Text(), "read " + dir_.string() + ": is a directory");
}

TEST_F(ReadConfigFromPath, UnreadableFileNamesTheFailingOperation)
{
    // Opening succeeds but reading fails: the first page of the address space is never mapped.
    const auto unreadable = quorvel::readConfigFromPath("/proc/self/mem");
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().Text(), "read /proc/self/mem: input/output error");

    if (::geteuid() == 0) return; // root opens files whatever their permissions
    const std::string path = (dir_ / "secret.yml").string();
    std::ofstream(path) << "http_port: 6000\n";
    std::filesystem::permissions(path, std::filesystem::perms::none);
    const auto forbidden = quorvel::readConfigFromPath(path);
    ASSERT_FALSE(forbidden.ok());
    EXPECT_EQ(forbidden.error().Text(), "open " + path + ": permission denied");
}

TEST_F(ReadConfigFromPath, FileContentIsParsed)
{
    const std::string path = (dir_ / "quorvel.yml").string();
    std::ofstream(path) << "http_port: 6000\nchain_monitoring:\n  interval_in_sec: 7\n";
    const auto result = quorvel::readConfigFromPath(path);
    ASSERT_TRUE(result.ok()) << result.error().Text();
    EXPECT_EQ(result->HttpPort, 6000);
    EXPECT_EQ(result->ChainMonitoringConfig.Interval, 7);

    std::ofstream(path, std::ios::trunc) << "http_port: 6000\nport: 1\n";
    const auto invalid = quorvel::readConfigFromPath(path);
    ASSERT_FALSE(invalid.ok());
    EXPECT_NE(invalid.error().Text().find("unmarshalling error: yaml: decoding errors:\n  line 2: port: unknown key"),
              std::string::npos)
        << invalid.error().Text();
}

} // namespace
