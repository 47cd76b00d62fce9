#include "quorvel/config.hpp"

#include <cerrno>
#include <cctype>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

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

// Decodes into a record that already holds the defaults; a null document clears every member.
void decodeServiceConfig(StrictDecoder& decoder, const Node& root, ServiceConfig& config)
{
    if (platform::yaml::IsNull(root)) {
        config = ServiceConfig{};
        config.HttpPort = 0;
        return;
    }
    for (const auto& field : decoder.Fields(root, "", {"logging", "chain_monitoring", "http_port"})) {
        if (field.key == "logging") config.LoggingConfig = decodeLoggingConfig(decoder, *field.value, field.path);
        else if (field.key == "chain_monitoring") {
            config.ChainMonitoringConfig = decodeChainMonitoringConfig(decoder, *field.value, field.path);
        } else decoder.Int64(*field.value, field.path, config.HttpPort);
    }
}

// The system's text for errno, starting lower-case like every error text here.
platform::Error systemError(std::string_view operation, const std::string& path, int error)
{
    std::string message = std::system_category().message(error);
    if (!message.empty()) message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    std::string text(operation);
    text += ' ';
    text += path;
    text += ": ";
    text += message;
    return platform::Error::New(std::move(text));
}

} // namespace

platform::Result<ServiceConfig> parseConfig(std::string_view bytes)
{
    const auto prefixed = [](const platform::Error& error) {
        return platform::Error::Wrap("unmarshalling error: ", error);
    };

    platform::Result<platform::yaml::Document> document = platform::yaml::LoadDocument(bytes);
    if (!document) return prefixed(document.error());

    ServiceConfig config;
    const Node* root = document->Root();
    if (root == nullptr) return config;

    StrictDecoder decoder;
    decodeServiceConfig(decoder, *root, config);
    if (platform::Error error = decoder.Finish()) return prefixed(error);
    return config;
}

platform::Result<ServiceConfig> readConfigFromPath(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return systemError("open", path, errno);

    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return systemError("read", path, error);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return parseConfig(bytes);
}

} // namespace quorvel
