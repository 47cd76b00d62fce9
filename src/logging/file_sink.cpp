/*
 * Writes a record's JSON line, formatting it only when the record holds none yet.
 */
#include "logging/file_sink.hpp"

#include "logging/json_layout.hpp"

namespace logging {

platform::Error FileSink::Fire(const LogRecord& record)
{
    if (record.jsonLine.empty()) FormatJson(record, record.jsonLine);
    writer_->Write(record.jsonLine);
    return {};
}

} // namespace logging
