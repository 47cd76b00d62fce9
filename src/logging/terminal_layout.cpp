/*
 * Builds one coloured line per record: severity and elapsed seconds, the padded message, then the
 * fields in key order, with values quoted as in the plain text layout.
 */
#include "logging/terminal_layout.hpp"

#include <fmt/format.h>

#include "logging/text_layout.hpp"

namespace logging {
namespace {

int Colour(Severity severity)
{
    switch (severity) {
    case Severity::Panic:
    case Severity::Fatal:
    case Severity::Error: return 31;
    case Severity::Warning: return 33;
    case Severity::Info: return 36;
    default: return 37;
    }
}

std::size_t CharacterCount(std::string_view text)
{
    std::size_t count = 0;
    for (unsigned char c : text) {
        // Bytes of the form 10xxxxxx continue a UTF-8 sequence and are skipped, so "é", two bytes
        // long, counts as one character of the padding width.
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

} // namespace

void FormatTerminal(const LogRecord& record, std::chrono::steady_clock::duration sinceStart, std::string& out)
{
    int colour = Colour(record.severity);
    std::string word(SeverityName(record.severity).substr(0, 4));
    // Plain arithmetic is enough because the severity names hold only lower-case letters:
    // "warning" is cut to "warn" and becomes WARN.
    for (char& c : word) c = static_cast<char>(c - 'a' + 'A');
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceStart).count();
    fmt::format_to(std::back_inserter(out), "\x1b[{}m{}\x1b[0m[{:04}] ", colour, word, seconds);

    std::string_view message = record.message;
    // A final line feed would push the padding and the fields onto a second line.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    out += message;
    for (std::size_t n = CharacterCount(message); n < 44; ++n) out += ' ';
    out += ' ';

    for (FieldsInKeyOrder fields(record); const Field* field = fields.Next();) {
        fmt::format_to(std::back_inserter(out), " \x1b[{}m{}\x1b[0m=", colour, field->key);
        AppendTextValue(out, field->value);
    }
    out += '\n';
}

} // namespace logging
