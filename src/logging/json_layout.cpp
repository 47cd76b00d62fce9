#include "logging/json_layout.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "logging/time_format.hpp"
#include "platform/json/writer.hpp"

namespace logging {

void FormatJson(const LogRecord& record, std::string& out)
{
    std::string timestamp;
    AppendRfc3339Local(timestamp, record.time);

    struct Member {
        std::string_view key;
        std::string_view value;
    };
    std::array<Member, 4> members{{{"@timestamp", timestamp},
                                   {"level", SeverityName(record.severity)},
                                   {"message", record.message},
                                   {}}};
    std::size_t count = 3;
    if (record.field) members[count++] = Member{record.field->key, record.field->value};
    std::sort(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(count),
              [](const Member& a, const Member& b) { return a.key < b.key; });

    out += '{';
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        platform::json::AppendString(out, members[i].key);
        out += ':';
        platform::json::AppendString(out, members[i].value);
    }
    out += "}\n";
}

} // namespace logging
