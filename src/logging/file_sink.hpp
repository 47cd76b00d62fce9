#pragma once

#include <memory>

#include "logging/rotating_file_writer.hpp"
#include "logging/sink.hpp"

namespace logging {

// JSON lines into a size-rotated log file. A record the file cannot take is lost for this file only;
// it is never reported.
class FileSink : public Sink {
public:
    explicit FileSink(std::shared_ptr<RotatingFileWriter> writer) : writer_(std::move(writer)) {}
    platform::Error Fire(const LogRecord& record) override;

private:
    std::shared_ptr<RotatingFileWriter> writer_;
};

} // namespace logging
