// The configuration decoder on arbitrary text: a configuration or an "unmarshalling error: ..."
// whose (first) line number lies within the text. Also the YAML integer reader on the same text, against
// std::from_chars for the plain decimal and hexadecimal forms both understand alike.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "platform/yaml/scalars.hpp"
#include "quorvel/config.hpp"

namespace {

bool AllOf(std::string_view text, bool (*accept)(char))
{
    return !text.empty() && std::all_of(text.begin(), text.end(), accept);
}

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// At least as many as YAML sees: line feeds, carriage returns (a pair counts twice), NEL, LS and PS.
std::size_t LineBreaks(std::string_view text)
{
    std::size_t breaks = 0;
    for (std::string_view mark : {"\n", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        for (std::size_t at = text.find(mark); at != std::string_view::npos; at = text.find(mark, at + 1)) ++breaks;
    }
    return breaks;
}

// The first line number of an error names a line of the text (or the one just past its end). Only
// the first: later ones may sit inside quoted scalars.
void CheckLineNumber(const std::string& error, std::string_view text)
{
    const std::size_t lines = LineBreaks(text) + 1;
    for (std::string_view start :
         {"unmarshalling error: yaml: line ", "unmarshalling error: yaml: decoding errors:\n  line "}) {
        if (error.rfind(start, 0) != 0) continue;
        std::size_t line = 0;
        const char* begin = error.data() + start.size();
        const auto [end, err] = std::from_chars(begin, error.data() + error.size(), line);
        FUZZ_CHECK(err == std::errc() && end != begin && *end == ':', "no line number: %s", error.c_str());
        FUZZ_CHECK(line >= 1 && line <= lines + 1, "line %zu in an error about a text of %zu lines: %s", line, lines,
                   error.c_str());
    }
}

void CheckInteger(std::string_view text)
{
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    int base = 0;
    if (digits.size() > 2 && digits[0] == '0' && digits[1] == 'x' && AllOf(digits.substr(2), IsHexDigit)) {
        base = 16;
        digits.remove_prefix(2);
    } else if (AllOf(digits, IsDecimalDigit) && (digits[0] != '0' || digits.size() == 1)) {
        base = 10; // a leading 0 means octal in YAML 1.1
    }
    if (base == 0) return;

    std::string signedDigits = negative ? "-" : "";
    signedDigits += digits;
    std::int64_t expected = 0;
    const auto [end, err] =
        std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), expected, base);
    const auto parsed = platform::yaml::ParseInt64(text);
    if (err == std::errc::result_out_of_range) {
        FUZZ_CHECK(!parsed.ok(), "%.*s read as %lld, beyond the 64-bit range", static_cast<int>(text.size()),
                   text.data(), static_cast<long long>(parsed.value()));
        return;
    }
    FUZZ_CHECK(parsed.ok(), "%.*s not read: %s", static_cast<int>(text.size()), text.data(),
               parsed.error().Text().c_str());
    FUZZ_CHECK(parsed.value() == expected, "%.*s read as %lld, not %lld", static_cast<int>(text.size()), text.data(),
               static_cast<long long>(parsed.value()), static_cast<long long>(expected));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto config = quorvel::parseConfig(text);
    if (!config) {
        const std::string& error = config.error().Text();
        FUZZ_CHECK(error.rfind("unmarshalling error: ", 0) == 0, "error without its prefix: %s", error.c_str());
        CheckLineNumber(error, text);
    }

    if (size <= 40) CheckInteger(text);
    return 0;
}
