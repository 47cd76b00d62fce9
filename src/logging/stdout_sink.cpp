/*
 * Formats each record into one string, hands it to WriteAll in a single call and turns a non-zero
 * error number into an Error that names standard output.
 */
#include "logging/stdout_sink.hpp"

#include <string>

#include "logging/text_layout.hpp"
#include "platform/posix/error_text.hpp"
#include "platform/posix/write_all.hpp"
#include "platform/process.hpp"

namespace logging {

platform::Error StdoutSink::Fire(const LogRecord& record)
{
    std::string line;
    FormatText(record, line);
    if (const int error = platform::posix::WriteAll(platform::stdoutFd, line).error) {
        return platform::Error::New("write /dev/stdout: " + platform::posix::SystemErrorText(error));
    }
    return {};
}

} // namespace logging
