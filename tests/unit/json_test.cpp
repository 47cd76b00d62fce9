/*
 * Table-driven tests pin the exact bytes produced and accepted by the JSON library: UTF-8 repair,
 * syntax check, number and string writers, parser and canonical writer. Small helpers build deep
 * or long inputs and unwrap results, so the tables hold little more than input and expectation.
 * The same awkward inputs, such as truncated characters, lone surrogates, 10001 levels and huge
 * exponents, return in several sections, because each stage treats them differently: the checker
 * accepts some that the parser repairs or refuses. A change to one rule therefore usually means
 * changing several tables.
 */
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/json/parse.hpp"
#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"
#include "platform/unicode/utf8.hpp"

namespace platform::json {
namespace {

using platform::unicode::DecodedChar;
using platform::unicode::DecodeUtf8At;
using platform::unicode::IsValidUtf8;
using platform::unicode::ReplaceInvalidUtf8;

using namespace std::string_literals;

// The count is of copies of open and close, not of levels: Nested(2, "[", "1", "]") gives [[1]],
// but an open text that starts an array and an object adds two levels per copy, so 5000 copies
// make 10000 levels.
std::string Nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close)
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

// The innermost array is empty and, in NestedObjects, the innermost value is a plain 1, so both
// yield exactly depth levels and can probe the limit to within one.
std::string NestedArrays(std::size_t depth) { return Nested(depth, "[", "", "]"); }
std::string NestedObjects(std::size_t depth) { return Nested(depth, "{\"a\":", "1", "}"); }

// The UTF-8 form of the replacement character U+FFFD. It is itself valid, so repaired text passes
// the validity check.
const std::string kFffd = "\xEF\xBF\xBD";

std::string Repeat(std::string_view piece, std::size_t times)
{
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Adds the quotes and escapes nothing, so the text must already be the inside of a JSON string.
// Callers rely on this to hand escapes such as \t to the parser untouched.
std::string Quoted(std::string_view text)
{
    std::string quoted = "\"";
    quoted += text;
    quoted += '"';
    return quoted;
}

// ---------------------------------------------------------------------------------------------
// UTF-8

struct Utf8Case {
    std::string input;
    std::string replaced; // ReplaceInvalidUtf8(input)
};

// The rule is one U+FFFD for each byte that belongs to no valid character, not one per broken
// sequence: the truncated pair E2 82 gives two. Decoding resumes at the very next byte, so in E2
// 28 A1 the 28 survives as an opening parenthesis between two replacements.
TEST(Utf8, ValidityAndReplacement)
{
    // Literals holding a zero byte need the s suffix, since a conversion from a plain literal
    // would stop at that byte. Some literals are split in two because a hex escape would otherwise
    // swallow the hex digits after it.
    const Utf8Case cases[] = {
        {"", ""},
        {"plain ascii text, longer than a word", "plain ascii text, longer than a word"},
        {"\x7f\x00"s, "\x7f\x00"s},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}, // é € 😀
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                                         // U+10FFFF
        {"\xEE\x80\x80", "\xEE\x80\x80"},                                                 // U+E000
        {"a\xFFz", "a" + kFffd + "z"},
        {"\x80", kFffd},                                      // stray continuation
        {"\xC0\xAF", kFffd + kFffd},                          // overlong '/'
        {"\xE0\x80\xAF", kFffd + kFffd + kFffd},              // overlong, 3 bytes
        {"\xF0\x80\x80\xAF", Repeat(kFffd, 4)},               // overlong, 4 bytes
        {"\xED\xA0\x80", Repeat(kFffd, 3)},                   // encoded surrogate U+D800
        {"\xED\xBF\xBF", Repeat(kFffd, 3)},                   // encoded surrogate U+DFFF
        {"\xF4\x90\x80\x80", Repeat(kFffd, 4)},               // U+110000
        {"\xF8\x88\x80\x80\x80", Repeat(kFffd, 5)},           // 5-byte form
        {"\xE2\x82", kFffd + kFffd},                          // truncated at the end
        {"\xE2\x82x", kFffd + kFffd + "x"},                   // truncated before ASCII
        {"\xF0\x9F\x98", Repeat(kFffd, 3)},                   // truncated 4-byte
        {"\xE2\x28\xA1", kFffd + "(" + kFffd},                // bad second byte
        {"\xC3\xC3\xA9", kFffd + "\xC3\xA9"},                 // lead byte followed by a valid char
        {"0123456789abcdef\xFF", "0123456789abcdef" + kFffd}, // after the 8-byte fast path
        {"\xFF"
         "0123456789abcdef",
         kFffd + "0123456789abcdef"},
        {"01234567\xC3\xA9"
         "89abcdef\xC3",
         "01234567\xC3\xA9"
         "89abcdef" +
             kFffd},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(ReplaceInvalidUtf8(c.input), c.replaced);
        // Replacement alters a text exactly when it has an invalid byte, so comparing input and
        // output gives the expected validity without a separate column.
        EXPECT_EQ(IsValidUtf8(c.input), c.input == c.replaced);
    }
}

// Positions are byte offsets: the four characters start at 0, 1, 3 and 6. A length of 0 means that
// no whole valid character starts there, as at 10 (a stray FF), 11 (cut off by the end of the
// text) and 2 and 12 (continuation bytes).
TEST(Utf8, DecodeAt)
{
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF\xE2\x82";
    const std::pair<std::size_t, DecodedChar> cases[] = {
        {0, {U'a', 1}}, {1, {0xE9, 2}}, {3, {0x20AC, 3}}, {6, {0x1F600, 4}},
        {10, {0, 0}},   {11, {0, 0}},   {12, {0, 0}},     {2, {0, 0}},
    };
    for (const auto& [pos, expected] : cases) {
        SCOPED_TRACE(pos);
        const DecodedChar got = DecodeUtf8At(text, pos);
        EXPECT_EQ(got.codepoint, expected.codepoint);
        EXPECT_EQ(got.length, expected.length);
    }
}

// ---------------------------------------------------------------------------------------------
// Syntax check

struct SyntaxCase {
    std::string text;
    bool valid;
};

// A true here does not promise that Parse succeeds: 1e400 is good syntax, yet Parse reports it as
// out of range. The depth limit is 10000 levels, with arrays and objects counted together, and the
// rows on either side of it fix the boundary.
TEST(IsValidJson, Table)
{
    const SyntaxCase cases[] = {
        // every kind of value at the top, white space around
        {"0", true},
        {"-0", true},
        {"1.5e+10", true},
        {"-12.5E-3", true},
        {"123456789012345678901234567890", true},
        {"\"\"", true},
        {"null", true},
        {"true", true},
        {"false", true},
        {"[]", true},
        {"{}", true},
        {" \t\r\n{\"a\":[1,{\"b\":null}],\"c\":\"d\"} \n", true},
        {R"("\"\\\/\b\f\n\r\t\u00e9")", true},
        {"\"\x7f\"", true},
        // numbers beyond the double range are still valid syntax
        {"1e400", true},
        {"-1e-400", true},
        {"1e9999999999", true},
        {"[0.5e-99999999999,\"e99999999999\"]", true},
        // invalid UTF-8 inside strings is accepted
        {"\"\xFF\xFE\"", true},
        {"\"\xC0\xAF\"", true},
        {"\"\xED\xA0\x80\"", true},
        {"{\"\xFF\":\"\xE2\x82\"}", true},
        // unpaired surrogate escapes are accepted, a pair too
        {R"("\ud800")", true},
        {R"("\udc00")", true},
        {R"("x\uD800y")", true},
        {R"("\ud800\u0041")", true},
        {R"("\udc00\ud800")", true},
        {R"("\ud800\ud800\udc00")", true},
        {R"("\ud83d\ude00")", true},
        {R"({"\ud800":1})", true},
        {R"("\\ud800")", true},
        // depth
        {NestedArrays(10000), true},
        {NestedObjects(10000), true},
        {NestedArrays(10001), false},
        {NestedObjects(10001), false},
        {Nested(5000, "[{\"a\":", "1", "}]"), true},   // arrays and objects alternating, 10000 levels
        {Nested(5000, "[{\"a\":", "[]", "}]"), false}, // 10001 levels
        {Repeat("[", 100000), false},                  // unclosed, far beyond the limit
        {Repeat("{\"a\":", 100000), false},
        // not exactly one text
        {"", false},
        {" \n", false},
        {"1 2", false},
        {"{} {}", false},
        {"[1]]", false},
        {"1\0"s, false},
        {"\xEF\xBB\xBF{}", false}, // byte order mark
        {"\f1", false},            // form feed is no white space
        // grammar
        {"[1,]", false},
        {"{\"a\":1,}", false},
        {"{\"a\":}", false},
        {"{\"a\" 1}", false},
        {"{1:2}", false},
        {"[1", false},
        {"{", false},
        {"\"abc", false},
        {"\"a\\", false},
        {"\\", false},
        {"01", false},
        {"1.", false},
        {".5", false},
        {"-", false},
        {"+1", false},
        {"1e", false},
        {"0x10", false},
        {"NaN", false},
        {"Infinity", false},
        {"tru", false},
        {"'a'", false},
        {"\"a\nb\"", false},
        {"\"\x01\"", false},
        {R"("\x")", false},
        {R"("\u12")", false},
        {R"("\uZZZZ")", false},
        {R"(\ud800)", false},
        {"[1,\\ud800]", false},
        {"/* c */ 1", false},
        {"1 // c", false},
    };
    for (const SyntaxCase& c : cases) {
        // The trace is cut because the nesting rows are huge: 100000 copies of a five-character
        // opening make 500000 characters.
        SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 60)));
        EXPECT_EQ(IsValidJson(c.text), c.valid);
    }
}

// ---------------------------------------------------------------------------------------------
// Writer: numbers

std::string Number(double value)
{
    std::string out;
    AppendNumber(out, value);
    return out;
}

TEST(AppendNumber, Table)
{
    // Magnitudes from 1e-6 up to but not including 1e21 are written without an exponent, and zero
    // is too; the rows at 1e20, 1e21, 1e-6 and 1e-7 sit around both edges. Digits are the fewest
    // that read back to the same double, padded with zeros where needed, hence
    // 12345678901234567000. Negative zero keeps its sign, and NaN and the infinities become null
    // because JSON has no number for them.
    const std::pair<double, std::string_view> cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {-1.0, "-1"},
        {100.0, "100"},
        {1.5, "1.5"},
        {-0.5, "-0.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123.456, "123.456"},
        {1e21, "1e+21"},
        {1e20, "100000000000000000000"},
        {999999999999999900000.0, "999999999999999900000"},
        {1e-7, "1e-7"},
        {1e-6, "0.000001"},
        {0.000001, "0.000001"},
        {1e-5, "0.00001"},
        {0.000001234, "0.000001234"},
        {2.5e-7, "2.5e-7"},
        {-1.25e22, "-1.25e+22"},
        {1.5e300, "1.5e+300"},
        {123456789012345678901234.0, "1.2345678901234569e+23"},
        {5e-324, "5e-324"},
        {12345678901234567890.0, "12345678901234567000"},
        {9007199254740992.0, "9007199254740992"},
        {-9007199254740992.0, "-9007199254740992"},
        {18014398509481984.0, "18014398509481984"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(Number(value), expected);
    }
}

TEST(AppendNumber, AppendsToExistingText)
{
    std::string out = "[";
    AppendNumber(out, 2.5);
    EXPECT_EQ(out, "[2.5");
}

// The notation rule and exact read-back, over random bit patterns and random integers.
void ExpectRoundTrip(double value)
{
    const std::string text = Number(value);
    SCOPED_TRACE(text);
    double back = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(err, std::errc());
    // Parsing must consume the whole text; from_chars would otherwise report success after a valid
    // prefix and hide trailing characters.
    ASSERT_EQ(end, text.data() + text.size());
    // The bytes are compared because == treats 0.0 and -0.0 as equal and would miss a lost sign.
    EXPECT_EQ(std::memcmp(&back, &value, sizeof value), 0);

    const double magnitude = std::fabs(value);
    const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
    const std::size_t e = text.find('e');
    EXPECT_EQ(e == std::string::npos, plain);
    if (e != std::string::npos) {
        // At least one character must follow the exponent's sign. This also keeps the two index
        // reads below inside the text.
        ASSERT_LT(e + 2, text.size());
        EXPECT_TRUE(text[e + 1] == '+' || text[e + 1] == '-');
        // Exponents carry no leading zero: 1e-7 passes, 1e-07 does not.
        EXPECT_NE(text[e + 2], '0');
        EXPECT_EQ(text.find('E'), std::string::npos);
    }
}

TEST(AppendNumber, RandomValuesReadBackExactly)
{
    // The seed is fixed, so a failing bit pattern turns up again at the same step of the first
    // loop on the next run.
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 200000; ++i) {
        const std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        // NaN and the infinities are written as null, which cannot be read back as a number. They
        // have all exponent bits set, so about 1 pattern in 2048 is skipped, roughly 100 of the
        // 200000.
        if (!std::isfinite(value)) continue;
        ExpectRoundTrip(value);
        // A failed ASSERT inside ExpectRoundTrip leaves just that function, so the loop has to
        // check for itself. Stopping at the first bad value also avoids thousands of repeated
        // reports.
        if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
    // Random bit patterns seldom fall in the plain-notation range, which covers about 90 of some
    // 2000 binary exponents. These draws aim at it: integers up to 2^60, values up to 1e22 that
    // straddle the 1e21 edge, and the same scaled by 1e-27 to at most 1e-5, which straddle the
    // 1e-6 edge.
    std::uniform_int_distribution<std::int64_t> integers(-(std::int64_t{1} << 60), std::int64_t{1} << 60);
    std::uniform_real_distribution<double> scaled(-1e22, 1e22);
    for (int i = 0; i < 100000; ++i) {
        ExpectRoundTrip(static_cast<double>(integers(random)));
        ExpectRoundTrip(scaled(random));
        ExpectRoundTrip(scaled(random) * 1e-27);
        if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
}

// ---------------------------------------------------------------------------------------------
// Writer: strings

TEST(AppendString, Table)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"abc", R"("abc")"},
        {"\"\\", R"("\"\\")"},
        {"/", R"("/")"},
        {"\n\r\t", R"("\n\r\t")"},
        {"\x01\x1f\b\f\x0b", R"("\u0001\u001f\u0008\u000c\u000b")"},
        {"\0"s, R"("\u0000")"},
        {"<a>&", R"("\u003ca\u003e\u0026")"},
        {"\x7f", "\"\x7f\""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"\xE2\x80\xA8x\xE2\x80\xA9", R"("\u2028x\u2029")"},
        {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""}, // neighbours stay
        {"a\xFFz", R"("a\ufffdz")"},
        {"\x80", R"("\ufffd")"},
        {"\xE2\x82", R"("\ufffd\ufffd")"},
        {"\xC0\xAF", R"("\ufffd\ufffd")"},
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
        {"\xE2\x28\xA1", R"("\ufffd(\ufffd")"},
        {"a long run of plain text, then <b> & \"q\"\n",
         R"("a long run of plain text, then \u003cb\u003e \u0026 \"q\"\n")"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(testing::PrintToString(input));
        // Starting from a non-empty string shows that AppendString adds to the text and does not
        // overwrite it.
        std::string out = "x";
        AppendString(out, input);
        EXPECT_EQ(out, "x" + expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Parse

Value ParseOk(std::string_view text, MemberOrder order = MemberOrder::Canonical)
{
    Result<Value> result = Parse(text, order);
    // The streamed message is evaluated just when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(result.ok()) << text.substr(0, 60) << ": " << result.error().Text();
    // A failed parse yields a null Value, so the test records the failure and goes on without
    // taking a value from an error.
    return result.ok() ? std::move(result).value() : Value();
}

double ParseNumber(std::string_view text)
{
    const Value value = ParseOk(text);
    EXPECT_TRUE(value.IsNumber()) << text;
    // NaN equals nothing, itself included, so a caller that compares the result with an expected
    // number fails as well.
    return value.IsNumber() ? value.AsNumber() : std::nan("");
}

TEST(Parse, ScalarsAndContainers)
{
    EXPECT_TRUE(ParseOk("null").IsNull());
    EXPECT_EQ(ParseOk("true"), Value(true));
    EXPECT_EQ(ParseOk(" false "), Value(false));
    EXPECT_EQ(ParseOk(R"("a\"b\\c\/d\b\f\n\r\t\u00e9")"), Value("a\"b\\c/d\b\f\n\r\t\xC3\xA9"));
    // The 1 is written as an integer but compared with a Value built from the double 1.0; the two
    // must be equal.
    EXPECT_EQ(ParseOk("[1,\"x\",null,[],{}]"), Value(Array{1.0, "x", nullptr, Array{}, Object{}}));
    EXPECT_EQ(ParseOk(R"({"a":{"b":[true]}})"), Value(Object{{"a", Object{{"b", Array{true}}}}}));
}

TEST(Parse, Numbers)
{
    // Text is rounded to the nearest double, ties to even: 9007199254740993 is 2^53 + 1, halfway
    // between two doubles, and becomes 9007199254740992. The rows one past the 64-bit integer
    // ranges must fall back to a double and not wrap. Near the limits, 1.7976931348623158e308
    // still rounds down to the largest double and 3e-324 up to the smallest positive one. Anything
    // smaller than half of that becomes zero, not an error.
    const std::pair<std::string_view, double> cases[] = {
        {"0", 0.0},
        {"-1", -1.0},
        {"1.50", 1.5},
        {"1E2", 100.0},
        {"1e+2", 100.0},
        {"25e-1", 2.5},
        {"12345678901234567890", 12345678901234567890.0},
        {"9007199254740993", 9007199254740992.0},
        {"-9223372036854775809", -9223372036854775808.0},
        {"18446744073709551616", 18446744073709551616.0},
        {"6.0818911767639246e+248", 6.0818911767639246e+248}, // needs correct rounding
        {"1.7976931348623158e308", std::numeric_limits<double>::max()},
        {"3e-324", std::numeric_limits<double>::denorm_min()},
        {"1e-400", 0.0},
        {"1e-9999999999", 0.0},
        {"0e9999999999", 0.0},
        {"0.0000001e-9999999999", 0.0},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const double got = ParseNumber(text);
        EXPECT_EQ(got, expected);
        // 0.0 == -0.0 holds, so the sign needs a check of its own.
        EXPECT_EQ(std::signbit(got), std::signbit(expected));
    }
    // The sign survives even when the value underflows, as in -1e-400.
    for (std::string_view negativeZero : {"-0", "-0.0", "-0e5", "-1e-400"}) {
        SCOPED_TRACE(negativeZero);
        const double got = ParseNumber(negativeZero);
        EXPECT_EQ(got, 0.0);
        EXPECT_TRUE(std::signbit(got));
    }
}

// Leading zeros do not count towards an exponent's size, so 1e0000000001 is 10 and
// -2E+000000000000003 is -2000. The quoted 1e9999999999 must come back unchanged, since exponent
// handling may not touch text inside strings.
TEST(Parse, HugeExponentsKeepTheirNeighboursIntact)
{
    // The second exponent exceeds the parser's int range; the first only looks long.
    const Value value = ParseOk("[1e0000000001,1e-9999999999,\"1e9999999999\",-2E+000000000000003]");
    EXPECT_EQ(value, Value(Array{10.0, 0.0, "1e9999999999", -2000.0}));
}

TEST(Parse, NumbersBeyondTheDoubleRangeAreErrors)
{
    // The message quotes the number as written, with no path to where it stood, and cuts it after
    // 40 characters: the last row has 45 digits before its exponent, of which 40 appear, followed
    // by dots. 1.7976931348623159e308 is just past the point where rounding still reaches the
    // largest double; the same number ending in 8 parses.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"1e400", "number 1e400 out of range"},
        {"-1e400", "number -1e400 out of range"},
        {"1.7976931348623159e308", "number 1.7976931348623159e308 out of range"},
        {R"({"MivoStatus":{"x":[1e400]}})", "number 1e400 out of range"},
        {"1e9999999999", "number 1e9999999999 out of range"},
        {R"(["\ud800",1E+00000000000000000400])", "number 1E+00000000000000000400 out of range"},
        {"123456789012345678901234567890123456789012345e300",
         "number 1234567890123456789012345678901234567890... out of range"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        const Result<Value> result = Parse(text, MemberOrder::Canonical);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().Text(), error);
    }
}

TEST(Parse, SyntaxErrors)
{
    // Text that ends too early is reported apart from text that is wrong where it stands. For
    // 100000 unclosed brackets the answer is "too deep", not "incomplete JSON", because the limit
    // is hit at the 10001st bracket, long before the end of the text.
    const std::pair<std::string, std::string_view> cases[] = {
        {"", "incomplete JSON"},
        {"[1", "incomplete JSON"},
        {"1 2", "extra data"},
        {"[1,]", "syntax error"},
        {"{\"a\":}", "syntax error"},
        {NestedArrays(10001), "too deep"},
        {NestedObjects(10001), "too deep"},
        {Nested(5000, "[{\"a\":", "[]", "}]"), "too deep"},
        {Repeat("[", 100000), "too deep"},
        {Repeat("{\"a\":", 100000), "too deep"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text.substr(0, 20));
        const Result<Value> result = Parse(text, MemberOrder::AsWritten);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().Text(), error);
    }
}

TEST(Parse, Strings)
{
    const std::pair<std::string, std::string> cases[] = {
        {"\"a\xFF"
         "b\"",
         "a" + kFffd + "b"},
        {"\"\xE2\x82\"", kFffd + kFffd},
        {"\"\xED\xA0\x80\"", Repeat(kFffd, 3)},
        {"\"\xC0\xAF\"", kFffd + kFffd},
        {R"("\ud800")", kFffd},
        {R"("\udc00")", kFffd},
        {R"("x\ud800y")", "x" + kFffd + "y"},
        {R"("\ud800\u0041")", kFffd + "A"},
        {R"("\udc00\ud800")", kFffd + kFffd},
        {R"("\ud800\ud800\udc00")", kFffd + "\xF0\x90\x80\x80"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\\ud800")", "\\ud800"},
        {"\"\xE2\x82\\u00e9\"", kFffd + kFffd + "\xC3\xA9"}, // an escape does not complete raw bytes
        // long strings with escapes reach the decoder in several pieces
        {Quoted(Repeat("\xC3\xA9\\t", 5000)), Repeat("\xC3\xA9\t", 5000)},
        {Quoted(Repeat("\\n\xE2\x82", 3000)), Repeat("\n" + kFffd + kFffd, 3000)},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(testing::PrintToString(text.substr(0, 40)));
        const Value value = ParseOk(text);
        ASSERT_TRUE(value.IsString());
        EXPECT_EQ(value.AsString(), expected);
        // keys are decoded the same way
        std::string member = "{";
        // The text brings its own quotes, so it can serve as a key as it stands.
        member += text;
        member += ":0}";
        const Value object = ParseOk(member);
        ASSERT_TRUE(object.IsObject());
        ASSERT_EQ(object.AsObject().size(), 1u);
        EXPECT_EQ(object.AsObject()[0].first, expected);
    }
}

TEST(Parse, CanonicalOrderSortsAndKeepsLastOfRepeatedKeys)
{
    // Order is by byte value, so B (42) comes before a (61). The repeated b keeps 3, and the
    // nested object follows the same rule, leaving y with 5.
    const Value value = ParseOk(R"({"b":1,"a":2,"b":3,"B":4,"c":{"y":1,"x":2,"y":5}})");
    const Value expected(Object{
        {"B", 4.0},
        {"a", 2.0},
        {"b", 3.0},
        {"c", Object{{"x", 2.0}, {"y", 5.0}}},
    });
    EXPECT_EQ(value, expected);

    // Keys that differ only in invalid bytes become equal once those bytes are replaced.
    const Value replaced = ParseOk("{\"\xFF\":1,\"\xFE\":2,\"\\udc00\":3,\"z\":4}");
    // FF, FE and the lone surrogate all turn into the same key, so the last value, 3, remains.
    // Sorting has to use the replaced key: its first byte, EF, puts it after z (7A).
    EXPECT_EQ(replaced, Value(Object{{"z", 4.0}, {kFffd, 3.0}}));

    // Bytes are compared unsigned: é (C3 A9) sorts after z.
    EXPECT_EQ(ParseOk("{\"\xC3\xA9\":1,\"z\":2}"), Value(Object{{"z", 2.0}, {"\xC3\xA9", 1.0}}));
}

TEST(Parse, AsWrittenKeepsOrderAndRepeats)
{
    const Value value = ParseOk(R"({"b":1,"a":2,"b":3,"c":{"y":1,"x":2}})", MemberOrder::AsWritten);
    const Value expected(Object{
        {"b", 1.0},
        {"a", 2.0},
        {"b", 3.0},
        {"c", Object{{"y", 1.0}, {"x", 2.0}}},
    });
    EXPECT_EQ(value, expected);
    // Find gives a null pointer for an absent key, so this check must stop the test before the
    // dereference below. Case matters: b is found, B is not.
    ASSERT_NE(value.Find("b"), nullptr);
    EXPECT_EQ(*value.Find("b"), Value(3.0)); // the last one
    EXPECT_EQ(value.Find("B"), nullptr);
}

TEST(Parse, DeepNesting)
{
    // These texts sit exactly at the depth limit and are already canonical, with no white space
    // and one key per object, so the writer must return them unchanged. Writing, copying,
    // comparing and destroying the values all have to cope with 10000 levels.
    for (const std::string& text : {NestedArrays(10000), NestedObjects(10000), Nested(5000, "[{\"a\":", "1", "}]")}) {
        const Value value = ParseOk(text);
        EXPECT_EQ(Canonical(value), text);
        const Value copy = value;
        EXPECT_EQ(copy, value);
    }
}

// ---------------------------------------------------------------------------------------------
// Canonical writer

TEST(Canonical, NestedDocument)
{
    const std::string text = R"( {
        "z": [1, {"y": true, "x": null}, [], {}],
        "a": {"c": "s", "b": 1.50, "c": "t"},
        "m": -0, "B": 1e21, "n": 0.0000001,
        "\u00e9": "<&>\u2028\ud800",
        "big": 12345678901234567890
    } )";
    // The key é comes last because its first byte, C3, is above all ASCII. The lone surrogate
    // shows up as the raw bytes of U+FFFD, not as an escape: the parser has already replaced it,
    // and the writer sees a valid character.
    const std::string expected = "{\"B\":1e+21,\"a\":{\"b\":1.5,\"c\":\"t\"},\"big\":12345678901234567000,"
                                 "\"m\":-0,\"n\":1e-7,\"z\":[1,{\"x\":null,\"y\":true},[],{}],"
                                 "\"\xC3\xA9\":\"\\u003c\\u0026\\u003e\\u2028\xEF\xBF\xBD\"}";
    EXPECT_EQ(Canonical(ParseOk(text, MemberOrder::Canonical)), expected);
    // Here the tree still holds both c members and the written order, so the writer itself must
    // sort and keep the last one, reaching the same text as the tree the parser had already
    // sorted.
    EXPECT_EQ(Canonical(ParseOk(text, MemberOrder::AsWritten)), expected);
}

TEST(Canonical, BuiltValues)
{
    // These values never went through Parse, so the writer can rely on no earlier sorting, merging
    // of keys or UTF-8 repair. That is why a raw FF comes out as an escape here. Of the two b
    // members the later one wins, although it is an object and the first a number.
    const std::pair<Value, std::string_view> cases[] = {
        {Value(), "null"},
        {Value(false), "false"},
        {Value("a\xFF"), R"("a\ufffd")"},
        {Value(Array{}), "[]"},
        {Value(Object{}), "{}"},
        {Value(Array{Array{Array{}}, 2.0}), "[[[]],2]"},
        // unsorted, repeated keys, an unsorted object inside an unsorted one, and a sorted one
        {Value(Object{
             {"b", 1.0},
             {"a", Object{{"y", 1.0}, {"x", 2.0}, {"y", 3.0}}},
             {"b", Object{{"p", 1.0}, {"q", Array{Object{{"k", 2.0}, {"j", 1.0}}}}}},
         }),
         R"({"a":{"x":2,"y":3},"b":{"p":1,"q":[{"j":1,"k":2}]}})"},
        {Value(Object{{"a", 1.0}, {"a", 2.0}}), R"({"a":2})"},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(Canonical(value), expected);
        std::string out = "prefix ";
        AppendCanonical(out, value);
        EXPECT_EQ(out, "prefix " + std::string(expected));
    }
}

} // namespace
} // namespace platform::json

namespace platform::json {
namespace {

// A number keeps its integer when it is written without fraction or exponent and fits in 64 signed
// bits. So 1.0 and 1e2 do not qualify, nor does 9223372036854775808, one above the maximum. -0 is
// left out too, because an integer has no negative zero and the sign would be lost.
TEST(Parse, NumbersWrittenAsIntegersKeepTheirInteger)
{
    auto parsed = Parse("[1,-7,0,-0,1.0,1e2,9223372036854775807,9223372036854775808]", MemberOrder::AsWritten);
    ASSERT_TRUE(parsed.ok());
    const Array& numbers = parsed->AsArray();
    std::vector<bool> integer;
    for (const Value& number : numbers) integer.push_back(number.IsInteger());
    EXPECT_EQ(integer, (std::vector<bool>{true, true, true, false, false, false, true, false}));
    // As a double this value would round up to 2^63, so an exact match shows that the integer was
    // stored and not rebuilt from the double.
    EXPECT_EQ(numbers[6].AsInteger(), 9223372036854775807);
    EXPECT_TRUE(std::signbit(numbers[3].AsNumber()));
    // Canonical text is that of the double either way.
    EXPECT_EQ(Canonical(Value(std::int64_t{9007199254740993})), "9007199254740992");
}

} // namespace
} // namespace platform::json
