#pragma once

#include <optional>
#include <string_view>

#include "logging/log_file_state.hpp"
#include "logging/record.hpp"
#include "platform/error.hpp"

namespace logging {

// A destination for records. Fire is called from any thread, outside the logger's lock, so a sink
// serialises its own writes. A returned error stops the later sinks for that record.
class Sink {
public:
    virtual ~Sink() = default;
    virtual platform::Error Fire(const LogRecord& record) = 0;

    // A file sink's change between working and failing since it was last taken, taken once; the logger
    // asks after each fan-out and reports it through the other sinks, never from inside this one.
    virtual std::optional<LogFileChange> TakeFileChange() { return std::nullopt; }
    // Whether the sink writes into this file: reports about the file skip it.
    virtual bool WritesTo(std::string_view /*file*/) const { return false; }
};

} // namespace logging
