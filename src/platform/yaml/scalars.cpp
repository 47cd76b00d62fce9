/*
 * Interprets scalar text as null, boolean or 64-bit integer. ParseInt64 strips the sign, picks the
 * limit for it and tries the integer forms first, then decimals with a fraction or exponent. Both
 * readers work on an unsigned magnitude and report two separate outcomes: nullopt when the text
 * has the wrong form, and the overflow flag when the form is right but the value too large. IsNull
 * looks at the node's style itself, while the functions that take a string_view cannot, so their
 * caller has to rule out quoted scalars.
 */
#include "platform/yaml/scalars.hpp"

#include <array>
#include <limits>
#include <optional>
#include <string>

namespace platform::yaml {
namespace {

constexpr std::uint64_t maxMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

platform::Error notAnInteger() { return platform::Error::New("not an integer"); }
platform::Error outOfRange() { return platform::Error::New("integer out of range"); }

int digitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Higher than every base in use, so readDigits rejects the character with its ordinary digit
    // test.
    return 99;
}

// Digits of base with underscores anywhere among them; nullopt when there is no digit or another
// character. A magnitude above limit sets overflow, but the rest is still checked for its characters.
std::optional<std::uint64_t> readDigits(std::string_view text, int base, std::uint64_t limit, bool& overflow)
{
    std::uint64_t magnitude = 0;
    bool anyDigit = false;
    for (char c : text) {
        if (c == '_') continue;
        const int digit = digitValue(c);
        if (digit >= base) return std::nullopt;
        anyDigit = true;
        // Tests before multiplying, so the arithmetic cannot wrap. With limit 127 and base 10,
        // magnitude 12 may take a 7, since (127 - 7) / 10 = 12, but not an 8, since (127 - 8) / 10
        // = 11. Once overflow is set the returned magnitude means nothing.
        if (magnitude > (limit - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) overflow = true;
        else magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    if (!anyDigit) return std::nullopt;
    return magnitude;
}

// The integer forms: 0b..., 0x..., 0[0-7_]+, 0, [1-9][0-9_]*.
std::optional<std::uint64_t> readInteger(std::string_view body, std::uint64_t limit, bool& overflow)
{
    if (body.substr(0, 2) == "0b") return readDigits(body.substr(2), 2, limit, overflow);
    if (body.substr(0, 2) == "0x") return readDigits(body.substr(2), 16, limit, overflow);
    // "010" is octal and gives 8. "08" fails on its second digit, and the decimal reader does not
    // take it either, so it is not an integer.
    if (body.size() > 1 && body[0] == '0') return readDigits(body.substr(1), 8, limit, overflow);
    // The first character must be a digit because readDigits skips underscores and would otherwise
    // accept "_1".
    if (!body.empty() && body[0] >= '0' && body[0] <= '9') return readDigits(body, 10, limit, overflow);
    return std::nullopt;
}

// True for empty text as well, so that "5." and ".5" get through; the caller checks separately
// that a digit is present.
bool isDecimalDigits(std::string_view text)
{
    for (char c : text) {
        if (c != '_' && (c < '0' || c > '9')) return false;
    }
    return true;
}

std::string withoutUnderscores(std::string_view text)
{
    std::string digits;
    for (char c : text) {
        if (c != '_') digits += c;
    }
    return digits;
}

// A decimal with a fraction and/or an exponent, truncated toward zero exactly (no rounding through a
// double): [0-9][0-9_]* ['.' [0-9_]*] [eE [-+] [0-9]+], or '.' [0-9][0-9_]* with the same exponent.
std::optional<std::uint64_t> readTruncatedDecimal(std::string_view body, std::uint64_t limit, bool& overflow)
{
    const std::size_t exponentAt = body.find_first_of("eE");
    std::string_view mantissa = body.substr(0, exponentAt);
    std::string_view exponentText =
        exponentAt == std::string_view::npos ? std::string_view{} : body.substr(exponentAt + 1);
    const std::size_t pointAt = mantissa.find('.');
    // Without a point or exponent the text belongs to readInteger, which has already refused it.
    // Accepting it here would turn "08" into 8.
    if (pointAt == std::string_view::npos && exponentAt == std::string_view::npos) return std::nullopt;

    const std::string_view integerPart = mantissa.substr(0, pointAt);
    const std::string_view fractionPart =
        pointAt == std::string_view::npos ? std::string_view{} : mantissa.substr(pointAt + 1);
    if (!isDecimalDigits(integerPart) || !isDecimalDigits(fractionPart)) return std::nullopt;
    if (!integerPart.empty() && integerPart[0] == '_') return std::nullopt;
    // With nothing before the point, a digit must follow it directly: ".5" passes, "." and "._5"
    // do not.
    if (integerPart.empty() && (fractionPart.empty() || fractionPart[0] == '_')) return std::nullopt;

    // The exponent, clamped: beyond a million the result is either 0 or out of range anyway.
    long long exponent = 0;
    if (exponentAt != std::string_view::npos) {
        bool negative = false;
        if (!exponentText.empty() && (exponentText[0] == '+' || exponentText[0] == '-')) {
            negative = exponentText[0] == '-';
            exponentText.remove_prefix(1);
        }
        // "1e" and "1e+" have no exponent digits and are refused.
        if (exponentText.empty()) return std::nullopt;
        for (char c : exponentText) {
            if (c < '0' || c > '9') return std::nullopt;
            // The test comes before the multiplication, so the exponent never exceeds 999,999 * 10
            // + 9 = 9,999,999. Later characters are still checked to be digits.
            if (exponent < 1'000'000) exponent = exponent * 10 + (c - '0');
        }
        if (negative) exponent = -exponent;
    }

    const std::string digits = withoutUnderscores(integerPart) + withoutUnderscores(fractionPart);
    // Zero is settled here because its magnitude would never reach the limit: "0e9999999" would
    // run the loop below for ten million rounds.
    if (digits.find_first_not_of('0') == std::string::npos) return 0;

    // The integer part is the first (integer digits + exponent) digits, padded with zeros past the end.
    const long long integerDigits = static_cast<long long>(withoutUnderscores(integerPart).size()) + exponent;
    // "12.75e1" has digits "1275" and 2 + 1 = 3 integer digits, giving 127. "1.5e3" has digits
    // "15" and 4 integer digits, giving 1500. "12.5e-3" has 2 - 3 = -1, so the loop does not run
    // and the result is 0.
    std::uint64_t magnitude = 0;
    for (long long i = 0; i < integerDigits; ++i) {
        const std::uint64_t digit = i < static_cast<long long>(digits.size())
                                        ? static_cast<std::uint64_t>(digits[static_cast<std::size_t>(i)] - '0')
                                        : 0;
        // Stopping at once is fine here, as the characters were all checked above. It also keeps
        // huge exponents cheap: "1e1000000" ends at its twentieth digit.
        if (magnitude > (limit - digit) / 10) {
            overflow = true;
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    return magnitude;
}

} // namespace

bool IsNull(const Node& node)
{
    // A quoted "null" or "" is a string, so the style decides before the text. An empty plain
    // scalar, as after "key:", is null.
    if (node.kind != NodeKind::Scalar || node.style != ScalarStyle::Plain) return false;
    const std::string& v = node.value;
    return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

// Only these exact spellings count; "yEs" is not a boolean.
bool IsBool(std::string_view scalar)
{
    static constexpr std::array<std::string_view, 22> words = {"y",    "Y",     "yes",   "Yes",   "YES",  "n",
                                                               "N",    "no",    "No",    "NO",    "true", "True",
                                                               "TRUE", "false", "False", "FALSE", "on",   "On",
                                                               "ON",   "off",   "Off",   "OFF"};
    for (std::string_view word : words) {
        if (scalar == word) return true;
    }
    return false;
}

// The true half of the words in IsBool, and the two lists must stay in step. False is also the
// answer for text that is no boolean at all, so IsBool has to be asked first.
bool IsTrue(std::string_view scalar)
{
    static constexpr std::array<std::string_view, 11> words = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                                               "True", "TRUE", "on",  "On",  "ON"};
    for (std::string_view word : words) {
        if (scalar == word) return true;
    }
    return false;
}

platform::Result<std::int64_t> ParseInt64(std::string_view scalar)
{
    bool negative = false;
    std::string_view body = scalar;
    // Takes one sign at most; in "+-5" the second one stays in the body and makes both readers
    // refuse it.
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    // A negative value may reach one past the positive limit.
    const std::uint64_t limit = negative ? maxMagnitude + 1 : maxMagnitude;

    bool overflow = false;
    std::optional<std::uint64_t> magnitude = readInteger(body, limit, overflow);
    if (!magnitude) {
        // The first attempt may set the flag before it meets a character it refuses. In
        // "9999999999999999999999.5e-10" the 22 digits before the point overflow, yet the decimal
        // value is 999999999999 and in range.
        overflow = false;
        magnitude = readTruncatedDecimal(body, limit, overflow);
    }
    // Wrong form is reported ahead of size: "99999999999999999999z" is not an integer rather than
    // out of range.
    if (!magnitude) return notAnInteger();
    if (overflow) return outOfRange();
    // Unsigned subtraction wraps: for 5 it gives 2^64 - 5, which converts to -5, and 2^63 stays
    // 2^63, which converts to the smallest int64. Truncation acted on the magnitude, so "-1.9"
    // gives -1.
    if (negative) {
        // -(2^63) has no positive counterpart; build it from the unsigned value.
        return static_cast<std::int64_t>(0 - *magnitude);
    }
    return static_cast<std::int64_t>(*magnitude);
}

} // namespace platform::yaml
