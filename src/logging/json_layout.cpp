/*
 * Builds one JSON object by merging the record's fields, taken in key order, into three fixed
 * members. The text is appended to out, so the caller's earlier content stays in front of it.
 */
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
        // The first member opens the object and later ones add a comma; the fixed members
        // guarantee that the brace is written even without fields.
        out += first ? '{' : ',';
        first = false;
        platform::json::AppendString(out, key);
        out += ':';
        platform::json::AppendString(out, value);
    };
    // The fixed members in key order, with the fields put where their keys sort.
    FieldsInKeyOrder fields(record);
    auto fieldsBefore = [&](std::string_view key) {
        // The comparison is strict, so a field keyed "level" follows the fixed "level" member and
        // the object then holds that key twice.
        for (const Field* field = fields.Peek(); field != nullptr && field->key < key; field = fields.Peek()) {
            member(field->key, field->value);
            fields.Next();
        }
    };
    fieldsBefore("@timestamp");
    member("@timestamp", timestamp);
    fieldsBefore("level");
    member("level", SeverityName(record.severity));
    fieldsBefore("message");
    member("message", record.message);
    while (const Field* field = fields.Next()) member(field->key, field->value);
    out += "}\n";
}

} // namespace logging
