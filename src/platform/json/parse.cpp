#include "platform/json/parse.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "platform/unicode/utf8.hpp"

namespace platform::json {
namespace {

using platform::unicode::DecodedChar;
using platform::unicode::DecodeUtf8At;
using platform::unicode::IsValidUtf8;
using platform::unicode::ReplaceInvalidUtf8;

namespace bj = boost::json;
using boost::system::error_code;

bj::parse_options Options()
{
    bj::parse_options options;
    options.max_depth = kMaxDepth;
    options.allow_invalid_utf8 = true;
    return options;
}

int HexDigitValue(char c) noexcept
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the escape \uXXXX at text[pos], or -1 when there is none.
long EscapedCodeUnit(std::string_view text, std::size_t pos) noexcept
{
    if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
    long unit = 0;
    for (std::size_t i = pos + 2; i < pos + 6; ++i) {
        const int digit = HexDigitValue(text[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

bool IsHighSurrogate(long unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(long unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The parser refuses unpaired surrogate escapes, which the grammar allows. Returns text, or, when
// it holds such an escape, a copy in `copy` where each of them reads \ufffd (same length, so
// offsets stay valid). Outside strings a backslash is an error anyway, so escapes need no context.
std::string_view ReplaceUnpairedSurrogateEscapes(std::string_view text, std::string& copy)
{
    bool copied = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const void* found = std::memchr(text.data() + pos, '\\', text.size() - pos);
        if (found == nullptr) break;
        pos = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        const long unit = EscapedCodeUnit(text, pos);
        if (unit < 0) {
            pos += 2; // a one-character escape, or an error the parser reports
            continue;
        }
        if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedCodeUnit(text, pos + 6))) {
            pos += 12;
            continue;
        }
        if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            if (!copied) {
                copy.assign(text.data(), text.size());
                copied = true;
            }
            copy.replace(pos + 2, 4, "fffd");
        }
        pos += 6;
    }
    return copied ? std::string_view(copy) : text;
}

// The parser refuses exponents beyond the int range ("1e9999999999"), which the grammar allows.
// Rewrites each exponent of 1e9 or more in place to zeros followed by 999999999: the same length,
// still far beyond the double range in the same direction. Smaller exponents and strings are left
// alone. Returns false when there was nothing to rewrite.
bool ShortenHugeExponents(std::string& text)
{
    bool changed = false;
    bool inString = false;
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
            continue;
        }
        if ((c != 'e' && c != 'E') || i == 0 || text[i - 1] < '0' || text[i - 1] > '9') continue;
        std::size_t start = i + 1;
        if (start < size && (text[start] == '+' || text[start] == '-')) ++start;
        std::size_t significant = start;
        while (significant < size && text[significant] == '0') ++significant;
        std::size_t end = significant;
        while (end < size && text[end] >= '0' && text[end] <= '9') ++end;
        if (end - significant >= 10) {
            std::fill(text.begin() + static_cast<std::ptrdiff_t>(start),
                      text.begin() + static_cast<std::ptrdiff_t>(end - 9), '0');
            std::fill(text.begin() + static_cast<std::ptrdiff_t>(end - 9),
                      text.begin() + static_cast<std::ptrdiff_t>(end), '9');
            changed = true;
        }
        i = end - 1;
    }
    return changed;
}

// For a number that from_chars found out of range: true when it is too large for a double, false
// when it is too small (it then rounds to zero).
bool IsBeyondMaximum(std::string_view number) noexcept
{
    std::size_t i = 0;
    const std::size_t size = number.size();
    if (i < size && number[i] == '-') ++i;
    const auto isDigit = [&](std::size_t at) { return at < size && number[at] >= '0' && number[at] <= '9'; };

    // Decimal exponent of the first significant digit, before the exponent part is applied.
    std::int64_t lead = 0;
    bool significant = false;
    const std::size_t intStart = i;
    while (isDigit(i)) ++i;
    if (i > intStart && number[intStart] != '0') {
        lead = static_cast<std::int64_t>(i - intStart) - 1;
        significant = true;
    }
    if (i < size && number[i] == '.') {
        const std::size_t fracStart = ++i;
        for (; isDigit(i); ++i) {
            if (!significant && number[i] != '0') {
                lead = -static_cast<std::int64_t>(i - fracStart) - 1;
                significant = true;
            }
        }
    }
    if (!significant) return false;

    std::int64_t exponent = 0;
    bool negative = false;
    if (i < size && (number[i] == 'e' || number[i] == 'E')) {
        ++i;
        if (i < size && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
        for (; isDigit(i); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (number[i] - '0'), 1'000'000'000'000);
    }
    return lead + (negative ? -exponent : exponent) > 0;
}

// Feeds the whole input to a parser. The parser stops after the first complete value and leaves
// what follows unread, so unread bytes are reported here.
template <class Handler>
error_code ParseAll(bj::basic_parser<Handler>& parser, std::string_view input)
{
    error_code ec;
    const std::size_t used = parser.write_some(false, input.data(), input.size(), ec);
    if (!ec && used != input.size()) ec = bj::error::extra_data;
    return ec;
}

// Runs parseOnce (input -> error_code) over the text made ready for the parser; a huge exponent
// that the parser refuses is retried once on a rewritten copy.
template <class ParseOnce>
error_code ParseText(std::string_view text, ParseOnce parseOnce)
{
    std::string copy;
    const std::string_view input = ReplaceUnpairedSurrogateEscapes(text, copy);
    const error_code ec = parseOnce(input);
    if (ec != bj::error::exponent_overflow) return ec;
    if (copy.empty()) copy.assign(text.data(), text.size());
    if (!ShortenHugeExponents(copy)) return ec;
    return parseOnce(std::string_view(copy));
}

// Accepts every event: only the parser's own checks matter.
struct SyntaxHandler {
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(std::size_t, error_code&) { return true; }
    bool on_object_begin(error_code&) { return true; }
    bool on_object_end(std::size_t, error_code&) { return true; }
    bool on_string_part(bj::string_view, std::size_t, error_code&) { return true; }
    bool on_string(bj::string_view, std::size_t, error_code&) { return true; }
    bool on_key_part(bj::string_view, std::size_t, error_code&) { return true; }
    bool on_key(bj::string_view, std::size_t, error_code&) { return true; }
    bool on_number_part(bj::string_view, error_code&) { return true; }
    bool on_int64(std::int64_t, bj::string_view, error_code&) { return true; }
    bool on_uint64(std::uint64_t, bj::string_view, error_code&) { return true; }
    bool on_double(double, bj::string_view, error_code&) { return true; }
    bool on_bool(bool, error_code&) { return true; }
    bool on_null(error_code&) { return true; }
    bool on_comment_part(bj::string_view, error_code&) { return true; }
    bool on_comment(bj::string_view, error_code&) { return true; }
};

constexpr std::size_t kSmallObject = 16;

// Sorts members by key, keeping only the last member of each repeated key.
void MakeCanonical(Object& object)
{
    const auto keyLess = [](const Member& a, const Member& b) { return a.first < b.first; };
    bool sorted = true;
    for (std::size_t i = 1; i < object.size(); ++i) {
        if (!(object[i - 1].first < object[i].first)) {
            sorted = false;
            break;
        }
    }
    if (sorted) return;
    if (object.size() <= kSmallObject) {
        // Insertion sort: stable, and no buffer to allocate for the usual small object.
        for (std::size_t i = 1; i < object.size(); ++i) {
            if (!keyLess(object[i], object[i - 1])) continue;
            Member moving = std::move(object[i]);
            std::size_t j = i;
            for (; j > 0 && keyLess(moving, object[j - 1]); --j) object[j] = std::move(object[j - 1]);
            object[j] = std::move(moving);
        }
    } else {
        std::stable_sort(object.begin(), object.end(), keyLess);
    }
    auto out = object.begin();
    for (auto it = object.begin(); it != object.end();) {
        auto next = it + 1;
        while (next != object.end() && next->first == it->first) ++next;
        if (out != next - 1) *out = std::move(*(next - 1));
        ++out;
        it = next;
    }
    object.erase(out, object.end());
}

// Builds a Value from the parser's events without recursion. The elements and members of open
// containers wait on two shared stacks; a closing container takes its own from the top, so each
// container is allocated once, at its final size.
class DecodeHandler {
public:
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;

    // original is the caller's text, input the text parsed (maybe a same-length rewritten copy).
    DecodeHandler(MemberOrder order, std::string_view original, std::string_view input)
        : canonical_(order == MemberOrder::Canonical), original_(original), input_(input)
    {
    }

    Value TakeResult() { return std::move(root_); }
    const std::string& Failure() const { return failure_; }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_array_begin(error_code&)
    {
        open_.push_back({elements_.size(), false});
        return true;
    }
    bool on_array_end(std::size_t, error_code&)
    {
        const auto first = elements_.begin() + static_cast<std::ptrdiff_t>(open_.back().start);
        open_.pop_back();
        Array array(std::make_move_iterator(first), std::make_move_iterator(elements_.end()));
        elements_.erase(first, elements_.end());
        Put(std::move(array));
        return true;
    }
    bool on_object_begin(error_code&)
    {
        open_.push_back({members_.size(), true});
        return true;
    }
    bool on_object_end(std::size_t, error_code&)
    {
        const auto first = members_.begin() + static_cast<std::ptrdiff_t>(open_.back().start);
        open_.pop_back();
        Object object(std::make_move_iterator(first), std::make_move_iterator(members_.end()));
        members_.erase(first, members_.end());
        if (canonical_) MakeCanonical(object);
        Put(std::move(object));
        return true;
    }

    bool on_string_part(bj::string_view s, std::size_t, error_code&)
    {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, error_code&)
    {
        Put(TakeText(s));
        return true;
    }
    bool on_key_part(bj::string_view s, std::size_t, error_code&)
    {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, error_code&)
    {
        // The member waits here, valued null, until its value is complete.
        members_.emplace_back(TakeText(s), Value());
        return true;
    }

    bool on_number_part(bj::string_view s, error_code&)
    {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, bj::string_view s, error_code& ec)
    {
        // "-0" is the double -0, which an integer cannot hold.
        bool negativeZero = i == 0 && (number_.empty() ? std::string_view(s.data(), s.size()) : number_).front() == '-';
        if (negativeZero) return PutNumber(s, ec);
        number_.clear();
        Put(i);
        return true;
    }
    bool on_uint64(std::uint64_t, bj::string_view s, error_code& ec) { return PutNumber(s, ec); }
    bool on_double(double, bj::string_view s, error_code& ec) { return PutNumber(s, ec); }

    bool on_bool(bool b, error_code&)
    {
        Put(b);
        return true;
    }
    bool on_null(error_code&)
    {
        Put(nullptr);
        return true;
    }
    bool on_comment_part(bj::string_view, error_code&) { return true; }
    bool on_comment(bj::string_view, error_code&) { return true; }

private:
    // Stores a complete value: at the root, as an element, or as the value of the member just keyed.
    template <class T>
    void Put(T&& v)
    {
        if (open_.empty()) {
            root_.data = std::forward<T>(v);
        } else if (open_.back().object) {
            members_.back().second.data = std::forward<T>(v);
        } else {
            elements_.emplace_back(std::forward<T>(v));
        }
    }

    std::string TakeText(bj::string_view last)
    {
        std::string_view text(last.data(), last.size());
        if (!text_.empty()) {
            text_.append(last.data(), last.size());
            text = text_;
        }
        std::string result = IsValidUtf8(text) ? std::string(text) : ReplaceInvalidUtf8(text);
        text_.clear();
        return result;
    }

    bool PutNumber(bj::string_view last, error_code& ec)
    {
        std::string_view text(last.data(), last.size());
        if (!number_.empty()) {
            number_.append(last.data(), last.size());
            text = number_;
        }
        double d = 0;
        const char* end = text.data() + text.size();
        const auto [stop, err] = std::from_chars(text.data(), end, d);
        if (err == std::errc::result_out_of_range) {
            if (IsBeyondMaximum(text)) return Fail(ec, "number " + AsWritten(text) + " out of range");
            d = text.front() == '-' ? -0.0 : 0.0;
        } else if (err != std::errc() || stop != end) {
            return Fail(ec, "invalid number " + AsWritten(text));
        }
        number_.clear();
        Put(d);
        return true;
    }

    // The number as the caller wrote it (the parsed input may be a rewritten copy), cut short
    // when long so that an error text stays readable.
    std::string AsWritten(std::string_view number) const
    {
        constexpr std::size_t limit = 40;
        if (number.data() >= input_.data() && number.data() + number.size() <= input_.data() + input_.size()) {
            number = original_.substr(static_cast<std::size_t>(number.data() - input_.data()), number.size());
        }
        if (number.size() <= limit) return std::string(number);
        return std::string(number.substr(0, limit)) + "...";
    }

    bool Fail(error_code& ec, std::string text)
    {
        failure_ = std::move(text);
        ec = bj::error::exception;
        return false;
    }

    bool canonical_;
    std::string_view original_;
    std::string_view input_;
    Value root_;
    struct OpenContainer {
        std::size_t start; // where its content begins on its stack
        bool object;
    };
    std::vector<OpenContainer> open_;
    std::vector<Value> elements_; // elements of open arrays
    std::vector<Member> members_; // members of open objects
    std::string text_;            // a string or key delivered in parts
    std::string number_;          // a number delivered in parts
    std::string failure_;
};

} // namespace

bool IsValidJson(std::string_view text) noexcept
{
    if (text.empty()) return false;
    try {
        const error_code ec = ParseText(text, [](std::string_view input) {
            bj::basic_parser<SyntaxHandler> parser(Options());
            return ParseAll(parser, input);
        });
        return !ec;
    } catch (...) {
        return false;
    }
}

platform::Result<Value> Parse(std::string_view text, MemberOrder order)
{
    try {
        Value result;
        std::string failure;
        const error_code ec = ParseText(text, [&](std::string_view input) {
            bj::basic_parser<DecodeHandler> parser(Options(), order, text, input);
            const error_code parseError = ParseAll(parser, input);
            if (parseError) failure = parser.handler().Failure();
            else result = parser.handler().TakeResult();
            return parseError;
        });
        if (ec) return Error::New(failure.empty() ? ec.message() : failure);
        return result;
    } catch (const std::bad_alloc&) {
        return Error::New("out of memory");
    } catch (const std::exception& e) {
        return Error::New(e.what());
    }
}

} // namespace platform::json
