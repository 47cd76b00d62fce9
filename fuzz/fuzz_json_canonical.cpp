// The canonical JSON writer.
//
// Round trip: decode -> write -> decode -> write gives the same bytes twice, and the second value
// equals the first (integers compared as the doubles the writer prints). The written text is valid,
// compact, valid UTF-8, and holds none of the characters that must be escaped; writing the
// as-written decoding (unsorted, repeated keys) gives the same bytes as the canonical one.
// Numbers: the first 8 input bytes, taken as a double, are written in the shortest text that reads
// back exactly, in plain notation from 1e-6 up to 1e21 and in exponent form outside that range.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/writer.hpp"
#include "platform/unicode/utf8.hpp"

namespace {

using platform::json::MemberOrder;
using platform::json::Value;

// The significant digits of a decimal number text: sign, point, exponent and the zeros that only
// place the digits removed.
std::string SignificantDigits(std::string_view number)
{
    std::string digits;
    for (char c : number) {
        if (c == 'e' || c == 'E') break;
        if (c >= '0' && c <= '9') digits.push_back(c);
    }
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return "0";
    digits.erase(0, first);
    digits.erase(digits.find_last_not_of('0') + 1);
    return digits;
}

void CheckNumberText(double value)
{
    std::string text;
    platform::json::AppendNumber(text, value);
    if (!std::isfinite(value)) {
        FUZZ_CHECK(text == "null", "non-finite written as %s", text.c_str());
        return;
    }
    double back = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), back);
    FUZZ_CHECK(err == std::errc() && end == text.data() + text.size(), "unreadable number text %s", text.c_str());
    FUZZ_CHECK(std::memcmp(&back, &value, sizeof value) == 0, "%s reads back as %.17g, not %.17g", text.c_str(), back,
               value);

    const double magnitude = std::fabs(value);
    const std::size_t e = text.find('e');
    if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
        FUZZ_CHECK(e == std::string::npos, "%s: exponent form inside the plain range", text.c_str());
    } else {
        FUZZ_CHECK(e != std::string::npos, "%s: plain notation outside its range", text.c_str());
        FUZZ_CHECK(e + 2 < text.size() && (text[e + 1] == '+' || text[e + 1] == '-') && text[e + 2] != '0',
                   "%s: exponent needs a sign and no leading zero", text.c_str());
        FUZZ_CHECK(text.find('.') == std::string::npos || text.find('.') == (text[0] == '-' ? 2u : 1u),
                   "%s: one digit before the point", text.c_str());
    }
    FUZZ_CHECK(text.find('E') == std::string::npos, "%s: upper-case exponent", text.c_str());
    FUZZ_CHECK(text.find('.') == std::string::npos || text[text.find('.') + 1] != 'e', "%s: empty fraction",
               text.c_str());

    // The fewest digits: those of the shortest scientific form.
    char shortest[64];
    const auto written = std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific);
    const std::string expected = SignificantDigits(std::string_view(shortest, written.ptr - shortest));
    FUZZ_CHECK(SignificantDigits(text) == expected, "%s: digits differ from the shortest %s", text.c_str(),
               expected.c_str());
}

// Compact text with every character that must be escaped escaped.
void CheckWrittenText(const std::string& written)
{
    FUZZ_CHECK(platform::unicode::IsValidUtf8(written), "written text not UTF-8");
    bool inString = false;
    for (std::size_t i = 0; i < written.size(); ++i) {
        const auto c = static_cast<unsigned char>(written[i]);
        FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&', "unescaped byte 0x%02x at %zu", c, i);
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            else if (c == 0xE2 && i + 2 < written.size() && static_cast<unsigned char>(written[i + 1]) == 0x80) {
                const auto third = static_cast<unsigned char>(written[i + 2]);
                FUZZ_CHECK(third != 0xA8 && third != 0xA9, "unescaped U+2028/U+2029");
            }
        } else if (c == '"') {
            inString = true;
        } else {
            FUZZ_CHECK(c != ' ', "white space between tokens");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size >= sizeof(double)) {
        double value;
        std::memcpy(&value, data, sizeof value);
        CheckNumberText(value);
    }

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = platform::json::Parse(text, MemberOrder::Canonical);
    if (!first) return 0;

    const std::string written = platform::json::Canonical(*first);
    CheckWrittenText(written);
    FUZZ_CHECK(platform::json::IsValidJson(written), "written text is not valid JSON: %.*s",
               static_cast<int>(fuzz::Excerpt(written).size()), fuzz::Excerpt(written).data());

    auto second = platform::json::Parse(written, MemberOrder::Canonical);
    FUZZ_CHECK(second.ok(), "written text does not decode: %s", second.error().Text().c_str());
    const std::string rewritten = platform::json::Canonical(*second);
    FUZZ_CHECK(rewritten == written, "writing is not stable:\n  %.*s\n  %.*s",
               static_cast<int>(fuzz::Excerpt(written).size()), fuzz::Excerpt(written).data(),
               static_cast<int>(fuzz::Excerpt(rewritten).size()), fuzz::Excerpt(rewritten).data());
    FUZZ_CHECK(fuzz::IntegersAsDoubles(*first) == *second, "value changed on the round trip: %.*s",
               static_cast<int>(fuzz::Excerpt(written).size()), fuzz::Excerpt(written).data());

    // The writer orders and de-duplicates members itself, exactly as the canonical decoding does.
    auto asWritten = platform::json::Parse(text, MemberOrder::AsWritten);
    FUZZ_CHECK(asWritten.ok(), "as-written decoding failed: %s", asWritten.error().Text().c_str());
    const std::string fromAsWritten = platform::json::Canonical(*asWritten);
    FUZZ_CHECK(fromAsWritten == written, "writer and decoder order members differently:\n  %.*s\n  %.*s",
               static_cast<int>(fuzz::Excerpt(written).size()), fuzz::Excerpt(written).data(),
               static_cast<int>(fuzz::Excerpt(fromAsWritten).size()), fuzz::Excerpt(fromAsWritten).data());
    return 0;
}
