#pragma once

#include <memory>

#include "logging/rotating_file_writer.hpp"
#include "logging/sink.hpp"

namespace logging {

// JSON lines into a size-rotated log file. A record the file cannot take is lost for this file only;
// the file's turns between failing and working are handed to the logger to report.
class FileSink : public Sink {
public:
    explicit FileSink(std::shared_ptr<RotatingFileWriter> writer) : writer_(std::move(writer)) {}
    platform::Error Fire(const LogRecord& record) override;
    std::optional<LogFileChange> TakeFileChange() override { return writer_->TakeChange(); }
    bool WritesTo(std::string_view file) const override { return writer_->Filename() == file; }

private:
    std::shared_ptr<RotatingFileWriter> writer_;
};

} // namespace logging
