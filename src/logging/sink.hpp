#pragma once

#include "logging/record.hpp"
#include "platform/error.hpp"

namespace logging {

// A destination for records. Fire is called from any thread, outside the logger's lock, so a sink
// serialises its own writes. A returned error stops the later sinks for that record.
class Sink {
public:
    virtual ~Sink() = default;
    virtual platform::Error Fire(const LogRecord& record) = 0;
};

} // namespace logging
