#include "logging/stdout_sink.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include "logging/text_layout.hpp"
#include "platform/process.hpp"

namespace logging {

platform::Error StdoutSink::Fire(const LogRecord& record)
{
    std::string line;
    FormatText(record, line);
    if (!platform::WriteAll(platform::stdoutFd, line)) {
        return platform::Error::New(std::string("write /dev/stdout: ") + std::strerror(errno));
    }
    return {};
}

} // namespace logging
