#include "quorvel/config.hpp"

#include <cctype>
#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include "platform/net/network_list.hpp"
#include "platform/posix/error_text.hpp"
#include "platform/posix/unique_fd.hpp"
#include "platform/yaml/document.hpp"
#include "platform/yaml/scalars.hpp"
#include "platform/yaml/strict_decoder.hpp"

namespace quorvel {
namespace {

using platform::yaml::Node;
using platform::yaml::StrictDecoder;

logging::LogFile decodeLogFile(StrictDecoder& decoder, const Node& node, const std::string& path)
{
    logging::LogFile logFile;
    // The final else stands for size_limit_in_mb, so a key added to this list needs its own branch
    // before it; otherwise its value would land in SizeLimit. The other decoders here follow the
    // same pattern.
    for (const auto& field : decoder.Fields(node, path, {"filename", "level_filter", "size_limit_in_mb"})) {
        if (field.key == "filename") decoder.Text(*field.value, field.path, logFile.Filename);
        else if (field.key == "level_filter") decoder.Text(*field.value, field.path, logFile.LevelFilter);
        else decoder.Int64(*field.value, field.path, logFile.SizeLimit);
    }
    return logFile;
}

logging::Config decodeLoggingConfig(StrictDecoder& decoder, const Node& node, const std::string& path)
{
    logging::Config config;
    for (const auto& field : decoder.Fields(node, path, {"default_level", "stdout_level", "log_files"})) {
        if (field.key == "default_level") decoder.Text(*field.value, field.path, config.DefaultLevel);
        else if (field.key == "stdout_level") decoder.Text(*field.value, field.path, config.StdoutLevel);
        else {
            // Whatever a default-built config holds is dropped, so the file's list replaces it
            // instead of adding to it. An empty list therefore leaves no log files.
            config.LogFiles.clear();
            const auto items = decoder.Items(*field.value, field.path);
            for (std::size_t i = 0; i < items.size(); ++i) {
                config.LogFiles.push_back(decodeLogFile(decoder, *items[i], platform::yaml::ItemPath(field.path, i)));
            }
        }
    }
    return config;
}

ChainMonitoringConfig decodeChainMonitoringConfig(StrictDecoder& decoder, const Node& node, const std::string& path)
{
    ChainMonitoringConfig config;
    for (const auto& field : decoder.Fields(node, path, {"spool_directory", "interval_in_sec"})) {
        if (field.key == "spool_directory") decoder.Text(*field.value, field.path, config.SpoolDirectory);
        else decoder.Int64(*field.value, field.path, config.Interval);
    }
    return config;
}

LimitsConfig decodeLimitsConfig(StrictDecoder& decoder, const Node& node, const std::string& path)
{
    LimitsConfig config;
    for (const auto& field :
         decoder.Fields(node, path,
                        {"max_body_size_in_kb", "max_classic_subscriptions", "max_pushes_in_flight",
                         "descriptor_reserve", "max_request_memory_in_mb", "max_subscriber_backlog_in_kb"})) {
        std::int64_t& out = field.key == "max_body_size_in_kb"            ? config.MaxBodySizeInKb
                            : field.key == "max_classic_subscriptions"    ? config.MaxClassicSubscriptions
                            : field.key == "max_pushes_in_flight"         ? config.MaxPushesInFlight
                            : field.key == "max_request_memory_in_mb"     ? config.MaxRequestMemoryInMb
                            : field.key == "max_subscriber_backlog_in_kb" ? config.MaxSubscriberBacklogInKb
                                                                          : config.DescriptorReserve;
        decoder.Int64(*field.value, field.path, out);
        // Kilobytes beyond this would overflow a byte count; no body comes near it.
        constexpr std::int64_t largest = std::int64_t(1) << 40;
        if (out < 0) decoder.Report(*field.value, field.path, "must not be negative");
        else if (out > largest) decoder.Report(*field.value, field.path, "too large");
    }
    return config;
}

std::vector<std::string> decodeAllowedNetworks(StrictDecoder& decoder, const Node& node, const std::string& path)
{
    std::vector<std::string> networks;
    const auto items = decoder.Items(node, path);
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::string entry;
        const std::string itemPath = platform::yaml::ItemPath(path, i);
        decoder.Text(*items[i], itemPath, entry);
        // Each entry is parsed alone so that a bad one is reported under its own index. The parsed
        // network is dropped: the record keeps the text, and a reported entry makes the whole
        // parse fail in the end.
        if (auto parsed = platform::net::NetworkList::Parse({entry}); !parsed) {
            decoder.Report(*items[i], itemPath, parsed.error().Text());
        }
        networks.push_back(std::move(entry));
    }
    return networks;
}

void checkRange(StrictDecoder& decoder, const Node& node, const std::string& path, std::int64_t value,
                std::int64_t least, std::int64_t most)
{
    // Both bounds are allowed values: with 0 to 1, as for qos, 2 is reported and 1 is not.
    if (value < least || value > most) {
        decoder.Report(node, path, "must be from " + std::to_string(least) + " to " + std::to_string(most));
    }
}

std::optional<MqttUplinkConfig> decodeMqttUplinkConfig(StrictDecoder& decoder, const Node& node,
                                                       const std::string& path)
{
    // A key with nothing after it counts as no uplink, so broker_url is not demanded in that case.
    if (platform::yaml::IsNull(node)) return std::nullopt;
    MqttUplinkConfig config;
    bool brokerGiven = false;
    // Remembered for the checks after the loop, which need the finished values but should report
    // at the node concerned. Null means that the key was absent.
    const Node* topicNode = nullptr;
    const Node* certNode = nullptr;
    const Node* keyNode = nullptr;
    for (const auto& field :
         decoder.Fields(node, path,
                        {"broker_url", "topic", "qos", "retain", "client_id", "keep_alive_in_sec", "queue_size",
                         "username", "password_file", "ca_file", "cert_file", "key_file"})) {
        const Node& value = *field.value;
        if (field.key == "broker_url") {
            // Records that the key is present, not that its value is good: a malformed URL is
            // reported here and must not be called missing as well.
            brokerGiven = true;
            decoder.Text(value, field.path, config.BrokerUrl);
            if (auto parsed = ParseBrokerUrl(config.BrokerUrl); !parsed) {
                decoder.Report(value, field.path, parsed.error().Text());
            }
        } else if (field.key == "qos") {
            decoder.Int64(value, field.path, config.Qos);
            checkRange(decoder, value, field.path, config.Qos, 0, 1);
        } else if (field.key == "retain") {
            decoder.Bool(value, field.path, config.Retain);
        } else if (field.key == "keep_alive_in_sec") {
            decoder.Int64(value, field.path, config.KeepAliveInSec);
            // 65535 is the most that MQTT's two-byte keep alive field can carry. The range checks
            // run only for keys that are given, so the defaults in MqttUplinkConfig must lie
            // within these ranges themselves.
            checkRange(decoder, value, field.path, config.KeepAliveInSec, 5, 65535);
        } else if (field.key == "queue_size") {
            decoder.Int64(value, field.path, config.QueueSize);
            checkRange(decoder, value, field.path, config.QueueSize, 1, 1000000);
        } else {
            std::string& out = field.key == "topic"           ? config.Topic
                               : field.key == "client_id"     ? config.ClientId
                               : field.key == "username"      ? config.Username
                               : field.key == "password_file" ? config.PasswordFile
                               : field.key == "ca_file"       ? config.CaFile
                               : field.key == "cert_file"     ? config.CertFile
                                                              : config.KeyFile;
            decoder.Text(value, field.path, out);
            if (field.key == "topic") topicNode = &value;
            if (field.key == "cert_file") certNode = &value;
            if (field.key == "key_file") keyNode = &value;
        }
    }
    if (!brokerGiven) decoder.Report(node, platform::yaml::ChildPath(path, "broker_url"), "missing");
    // MQTT allows wildcards in subscriptions only, not in the topic a message is published to.
    if (topicNode != nullptr && config.Topic.find_first_of("+#") != std::string::npos) {
        decoder.Report(*topicNode, platform::yaml::ChildPath(path, "topic"), "must not hold the wildcards + or #");
    }
    // Comparing the two empty() results catches exactly the case of one without the other,
    // whatever the order of the keys. An empty text counts as not given.
    if (config.CertFile.empty() != config.KeyFile.empty()) {
        // Reports at the file that was named: with cert_file "" and key_file "k.pem", certNode is
        // set but its text is empty, so keyNode is chosen.
        const Node* given = certNode != nullptr && !config.CertFile.empty() ? certNode : keyNode;
        decoder.Report(given != nullptr ? *given : node, path, "cert_file and key_file go together");
    }
    return config;
}

AuthConfig decodeAuthConfig(StrictDecoder& decoder, const Node& node, const std::string& path)
{
    AuthConfig config;
    if (platform::yaml::IsNull(node)) return config;
    for (const auto& field : decoder.Fields(node, path, {"producer_tokens_file", "subscriber_tokens_file"})) {
        decoder.Text(*field.value, field.path,
                     field.key == "producer_tokens_file" ? config.ProducerTokensFile : config.SubscriberTokensFile);
    }
    return config;
}

// Decodes into a record that already holds the defaults; a null document clears every member.
void decodeServiceConfig(StrictDecoder& decoder, const Node& root, ServiceConfig& config)
{
    if (platform::yaml::IsNull(root)) {
        config = ServiceConfig{};
        config.HttpPort = 0;
        return;
    }
    for (const auto& field :
         decoder.Fields(root, "",
                        {"logging", "chain_monitoring", "http_port", "limits", "allowed_networks", "dashboard",
                         "mqtt_uplink", "auth", "io_threads", "websocket_ping_interval_in_sec"})) {
        if (field.key == "logging") config.LoggingConfig = decodeLoggingConfig(decoder, *field.value, field.path);
        else if (field.key == "chain_monitoring") {
            config.ChainMonitoringConfig = decodeChainMonitoringConfig(decoder, *field.value, field.path);
        } else if (field.key == "limits") {
            config.LimitsConfig = decodeLimitsConfig(decoder, *field.value, field.path);
        } else if (field.key == "dashboard") {
            decoder.Bool(*field.value, field.path, config.Dashboard);
        } else if (field.key == "allowed_networks") {
            config.AllowedNetworks = decodeAllowedNetworks(decoder, *field.value, field.path);
        } else if (field.key == "mqtt_uplink") {
            config.MqttUplink = decodeMqttUplinkConfig(decoder, *field.value, field.path);
        } else if (field.key == "auth") {
            config.Auth = decodeAuthConfig(decoder, *field.value, field.path);
        } else if (field.key == "io_threads") {
            decoder.Int64(*field.value, field.path, config.IoThreads);
            if (config.IoThreads < 0) decoder.Report(*field.value, field.path, "must not be negative");
        } else if (field.key == "websocket_ping_interval_in_sec") {
            // Empty is taken as absent: pings stay on unless turned off with 0.
            std::optional<std::int64_t> seconds;
            decoder.Int64(*field.value, field.path, seconds);
            if (seconds) config.WebsocketPingIntervalInSec = *seconds;
            checkRange(decoder, *field.value, field.path, config.WebsocketPingIntervalInSec, 0,
                       maxWebsocketPingIntervalInSec);
        } else decoder.Int64(*field.value, field.path, config.HttpPort);
    }
}

// "<operation> <path>: <the system's text for error>".
platform::Error systemError(std::string_view operation, const std::string& path, int error)
{
    // The caller's errno arrives as a plain int, so the allocations made here cannot change it.
    std::string text(operation);
    text += ' ';
    text += path;
    text += ": ";
    text += platform::posix::ErrorText(error);
    return platform::Error::New(std::move(text));
}

} // namespace

RelayLimits EffectiveLimits(const LimitsConfig& config)
{
    RelayLimits limits;
    if (config.MaxBodySizeInKb > 0) limits.maxBodySize = static_cast<std::uint64_t>(config.MaxBodySizeInKb) * 1024;
    if (config.MaxClassicSubscriptions > 0) {
        limits.maxClassicSubscriptions = static_cast<std::size_t>(config.MaxClassicSubscriptions);
    }
    if (config.MaxPushesInFlight > 0) limits.maxPushesInFlight = static_cast<std::size_t>(config.MaxPushesInFlight);
    if (config.DescriptorReserve > 0) limits.descriptorReserve = static_cast<std::size_t>(config.DescriptorReserve);
    if (config.MaxRequestMemoryInMb > 0) {
        limits.maxRequestMemory = static_cast<std::size_t>(config.MaxRequestMemoryInMb) * 1024 * 1024;
    }
    if (config.MaxSubscriberBacklogInKb > 0) {
        limits.maxSubscriberBacklog = static_cast<std::size_t>(config.MaxSubscriberBacklogInKb) * 1024;
    }
    return limits;
}

platform::Result<BrokerAddress> ParseBrokerUrl(std::string_view url)
{
    const auto wrong = [] { return platform::Error::New("expected mqtt://host[:port] or mqtts://host[:port]"); };
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed || !parsed->has_authority() || parsed->host().empty() || parsed->has_userinfo() ||
        !(parsed->path().empty() || parsed->path() == "/") || parsed->has_query() || parsed->has_fragment()) {
        return wrong();
    }
    BrokerAddress address;
    std::string scheme(parsed->scheme());
    for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (scheme == "mqtts") address.tls = true;
    else if (scheme != "mqtt") return wrong();
    address.host = parsed->host_name().empty() ? std::string(parsed->host_address()) : parsed->host_name();
    if (parsed->host_type() == boost::urls::host_type::ipv6) address.host = parsed->host_ipv6_address().to_string();
    if (!parsed->has_port()) address.port = address.tls ? 8883 : 1883;
    else {
        // The digits are read here: port_number() takes 81419 for 15883.
        std::uint32_t number = 0;
        for (const char digit : parsed->port()) {
            number = number * 10 + static_cast<std::uint32_t>(digit - '0');
            if (number > 65535) break;
        }
        if (number < 1 || number > 65535) return platform::Error::New("port must be from 1 to 65535");
        address.port = static_cast<std::uint16_t>(number);
    }
    return address;
}

platform::Result<ServiceConfig> parseConfig(std::string_view bytes)
{
    const auto prefixed = [](const platform::Error& error) {
        return platform::Error::Wrap("unmarshalling error: ", error);
    };

    platform::Result<platform::yaml::Document> document = platform::yaml::LoadDocument(bytes);
    if (!document) return prefixed(document.error());

    ServiceConfig config;
    const Node* root = document->Root();
    // Text without any content has no root and is not an error: the defaults stand.
    if (root == nullptr) return config;

    StrictDecoder decoder;
    decodeServiceConfig(decoder, *root, config);
    // Must come after all decoding, since this is where the collected reports surface; config is
    // not handed out if there are any.
    if (platform::Error error = decoder.Finish()) return prefixed(error);
    return config;
}

platform::Result<ServiceConfig> readConfigFromPath(const std::string& path)
{
    const platform::posix::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // errno has to be read before another call can overwrite it.
    if (!file.IsOpen()) return systemError("open", path, errno);

    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal that interrupts the read is no failure, so the same read is tried again.
            if (errno == EINTR) continue;
            return systemError("read", path, errno);
        }
        if (n == 0) break;
        // A read may return fewer bytes than the buffer holds, so only n are appended and the loop
        // runs until read gives 0 at the end of the file.
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return parseConfig(bytes);
}

// CheckConfig appends ": " and the error's text, so this part ends without punctuation.
std::string ReadFailureMessage(const std::string& path) { return "failed to read configuration from " + path; }

} // namespace quorvel
