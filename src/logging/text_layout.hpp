#pragma once

#include <string>
#include <string_view>

#include "logging/record.hpp"

namespace logging {

// key=value line: time="…" level=… msg="…" then the fields in key order; ends with a line feed.
void FormatText(const LogRecord& record, std::string& out);

// A value bare when it is made only of letters, digits and - . _ / @ ^ +, otherwise double-quoted with
// escapes for quotes, backslashes, control characters, invalid UTF-8 and non-printable characters.
void AppendTextValue(std::string& out, std::string_view value);

} // namespace logging
