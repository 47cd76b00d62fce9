#pragma once

#include "logging/sink.hpp"

namespace logging {

// Key=value lines on standard output, one write call per record.
class StdoutSink : public Sink {
public:
    platform::Error Fire(const LogRecord& record) override;
};

} // namespace logging
