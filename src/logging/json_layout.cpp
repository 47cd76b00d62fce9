#include "logging/json_layout.hpp"

#include <string_view>

#include "logging/time_format.hpp"
#include "platform/json/writer.hpp"

namespace logging {

void FormatJson(const LogRecord& record, std::string& out)
{
    std::string timestamp;
    AppendRfc3339Local(timestamp, record.time);

    bool first = true;
    auto member = [&](std::string_view key, std::string_view value) {
        out += first ? '{' : ',';
        first = false;
        platform::json::AppendString(out, key);
        out += ':';
        platform::json::AppendString(out, value);
    };
    // The fixed members in key order, with the field put where its key sorts.
    bool fieldPending = record.field.has_value();
    auto fieldBefore = [&](std::string_view key) {
        if (fieldPending && record.field->key < key) {
            member(record.field->key, record.field->value);
            fieldPending = false;
        }
    };
    fieldBefore("@timestamp");
    member("@timestamp", timestamp);
    fieldBefore("level");
    member("level", SeverityName(record.severity));
    fieldBefore("message");
    member("message", record.message);
    if (fieldPending) member(record.field->key, record.field->value);
    out += "}\n";
}

} // namespace logging
