/*
 * Writes a record as one key=value line, with time and level first, then the message if there is
 * one, then the fields. Message and field values go through AppendTextValue, which scans the value
 * once and copies it bare, or hands it to AppendQuoted to be escaped byte by byte or character by
 * character. Output is appended, so the caller's string keeps what it already held.
 */
#include "logging/text_layout.hpp"

#include <fmt/format.h>

#include "logging/time_format.hpp"
#include "platform/unicode/printable.hpp"
#include "platform/unicode/utf8.hpp"

namespace logging {
namespace {

bool IsBareChar(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

bool NeedsQuoting(std::string_view value)
{
    // An empty value has no character that needs quotes, so it is written as nothing after the
    // equals sign.
    for (unsigned char c : value) {
        if (!IsBareChar(c)) return true;
    }
    return false;
}

void AppendQuoted(std::string& out, std::string_view value)
{
    out += '"';
    std::size_t i = 0;
    while (i < value.size()) {
        auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x80) {
            auto decoded = platform::unicode::DecodeUtf8At(value, i);
            // Length 0 marks a byte that starts no valid sequence. It is escaped alone and
            // decoding resumes at the next byte, so a stray 0xFF becomes \xff and the text after
            // it survives.
            if (decoded.length == 0) {
                fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
                ++i;
            } else if (platform::unicode::IsPrintable(decoded.codepoint)) {
                out.append(value.substr(i, decoded.length));
                i += decoded.length;
            } else {
                auto cp = static_cast<std::uint32_t>(decoded.codepoint);
                if (cp > 0xFFFF) {
                    fmt::format_to(std::back_inserter(out), "\\U{:08x}", cp);
                } else {
                    fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp);
                }
                i += decoded.length;
            }
            // The index already stands past this character; falling through to the increment below
            // would skip a byte.
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
            // Control characters without a short escape are written in hex, so byte 0x1B becomes
            // \x1b.
            if (c < 0x20 || c == 0x7F) {
                fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
}

} // namespace

void AppendTextValue(std::string& out, std::string_view value)
{
    if (NeedsQuoting(value)) {
        AppendQuoted(out, value);
    } else {
        out.append(value);
    }
}

void FormatText(const LogRecord& record, std::string& out)
{
    out += "time=\"";
    AppendRfc3339Local(out, record.time);
    out += "\" level=";
    out += SeverityName(record.severity);
    if (!record.message.empty()) {
        out += " msg=";
        AppendTextValue(out, record.message);
    }
    for (FieldsInKeyOrder fields(record); const Field* field = fields.Next();) {
        out += ' ';
        out += field->key;
        out += '=';
        AppendTextValue(out, field->value);
    }
    out += '\n';
}

} // namespace logging
