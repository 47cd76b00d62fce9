/*
 * Turns decoded values into compact JSON text, appending to a string the caller owns.
 * AppendCanonical walks the tree in a loop: it writes one value, then goes back to the innermost
 * open container for the next one, closing those that are finished. Keys and strings go through
 * AppendString, numbers through AppendNumber. Open containers sit on a heap stack, and objects
 * whose members are not in strict key order also borrow a range of one shared list of member
 * pointers. Those ranges nest just as the containers do.
 */
#include "platform/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/unicode/utf8.hpp"

namespace platform::json {
namespace {

using platform::unicode::DecodedChar;
using platform::unicode::DecodeUtf8At;
using platform::unicode::IsValidUtf8;
using platform::unicode::ReplaceInvalidUtf8;

// Plain bytes are copied as they are and escaped ones always replaced; a non-ASCII byte can only
// be judged after decoding the sequence it starts. 0x7F counts as plain.
enum ByteClass : unsigned char { kPlain, kEscaped, kNonAscii };

constexpr std::array<unsigned char, 256> MakeByteClasses()
{
    std::array<unsigned char, 256> classes{};
    for (int c = 0; c < 256; ++c) {
        if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') classes[c] = kEscaped;
        else if (c >= 0x80) classes[c] = kNonAscii;
        else classes[c] = kPlain;
    }
    return classes;
}

constexpr std::array<unsigned char, 256> kByteClasses = MakeByteClasses();

// Whether any of the eight bytes of word is not plain (see kByteClasses). Long strings are mostly
// plain, and a word at a time is faster than a byte at a time.
constexpr bool AnyNotPlain(std::uint64_t word)
{
    // A byte equal to the sought character becomes zero after the xor, and subtracting 1 from it
    // sets its high bit. Borrows can also flag the byte above a real match, so the result tells
    // whether there is a match but not where. The control test works alike: only a byte below 0x20
    // can start a borrow.
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    auto anyZero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t control = (word - ones * 0x20) & ~word & highs;
    return ((word & highs) | control | anyZero(word ^ (ones * '"')) | anyZero(word ^ (ones * '\\')) |
            anyZero(word ^ (ones * '<')) | anyZero(word ^ (ones * '>')) | anyZero(word ^ (ones * '&'))) != 0;
}

// Tries every byte value at each of the eight positions at compile time, so a change to the
// escaped set in only one of the table and the word test stops the build.
constexpr bool WordTestMatchesByteClasses()
{
    for (std::uint64_t c = 0; c < 256; ++c) {
        for (int shift = 0; shift < 64; shift += 8) {
            const std::uint64_t word = (0x6161616161616161ULL & ~(0xFFULL << shift)) | (c << shift); // 'a' beside c
            if (AnyNotPlain(word) != (kByteClasses[c] != kPlain)) return false;
        }
    }
    return true;
}
static_assert(WordTestMatchesByteClasses());

void AppendAsciiEscape(std::string& out, unsigned char c)
{
    switch (c) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\r': out.append("\\r", 2); return;
    case '\t': out.append("\\t", 2); return;
    default: {
        constexpr char hex[] = "0123456789abcdef";
        const char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(escape, 6);
    }
    }
}

// Splits to_chars' shortest scientific form "[-]d[.ddd]e(+|-)x" and writes it in our notation.
void AppendShortest(std::string& out, double value)
{
    // Value must be finite and not zero, which AppendNumber has sorted out before. The longest
    // shortest form has 17 digits, as in -d.(16 digits)e-308, 24 characters, so both buffers have
    // room.
    char buffer[32];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const char* p = buffer;
    const char* end = written.ptr;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[20];
    std::size_t count = 0;
    for (; p != end && *p != 'e'; ++p) {
        if (*p != '.') digits[count++] = *p;
    }
    ++p; // 'e'
    const bool negativeExponent = *p == '-';
    ++p; // sign
    int exponent = 0;
    for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
    if (negativeExponent) exponent = -exponent;

    const std::string_view all(digits, count);
    if (exponent >= -6 && exponent < 21) {
        // The number of digits before the decimal point; zero or less means zeros after it. 123.45
        // has digits 12345 and exponent 2, so three digits go before the point. 0.00012 has digits
        // 12 and exponent -4, giving -3: "0.", three zeros, then 12. 1.5e20 has digits 15 and
        // needs 21, so 19 zeros follow.
        const int integerDigits = exponent + 1;
        const int k = static_cast<int>(count);
        if (integerDigits >= k) {
            out.append(all);
            out.append(static_cast<std::size_t>(integerDigits - k), '0');
        } else if (integerDigits > 0) {
            out.append(all.substr(0, static_cast<std::size_t>(integerDigits)));
            out.push_back('.');
            out.append(all.substr(static_cast<std::size_t>(integerDigits)));
        } else {
            out.append("0.", 2);
            out.append(static_cast<std::size_t>(-integerDigits), '0');
            out.append(all);
        }
        return;
    }
    out.push_back(digits[0]);
    if (count > 1) {
        out.push_back('.');
        out.append(all.substr(1));
    }
    out.push_back('e');
    out.push_back(negativeExponent ? '-' : '+');
    char exponentText[8];
    const auto e =
        std::to_chars(exponentText, exponentText + sizeof exponentText, negativeExponent ? -exponent : exponent);
    out.append(exponentText, e.ptr);
}

bool IsStrictlySorted(const Object& object)
{
    for (std::size_t i = 1; i < object.size(); ++i) {
        // Equal neighbours fail too, so an object with a repeated key takes the order list, where
        // duplicates are dropped.
        if (!(object[i - 1].first < object[i].first)) return false;
    }
    return true;
}

// One array or object being written.
struct Frame {
    // Points into the caller's tree, which must not change while it is being written.
    const Value* container;
    std::size_t next;       // position of the next element or member to write
    // Kept as indexes, not iterators, since nested objects append to the same list and may
    // reallocate it.
    std::size_t orderBegin; // unsorted objects: their members' order in the shared order list
    std::size_t orderEnd;
    bool ordered; // object written through the order list
};

// Appends to `order` the members of an unsorted object, sorted by key, the last of each repeated key.
void AppendMemberOrder(std::vector<const Member*>& order, const Object& object)
{
    // Entries before this position belong to enclosing objects still being written and must stay
    // untouched.
    const std::size_t begin = order.size();
    for (const Member& m : object) order.push_back(&m);
    const auto first = order.begin() + static_cast<std::ptrdiff_t>(begin);
    // Stability keeps equal keys in their original order, so the last of each group is the last
    // one in the object: b, a, b sorts to a, b(first), b(second) and shrinks to a, b(second).
    std::stable_sort(first, order.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
    auto out = first;
    for (auto it = first; it != order.end();) {
        auto next = it + 1;
        while (next != order.end() && (*next)->first == (*it)->first) ++next;
        *out++ = *(next - 1);
        it = next;
    }
    order.erase(out, order.end());
}

} // namespace

void AppendString(std::string& out, std::string_view text)
{
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    const char* data = text.data();
    const std::size_t size = text.size();
    // Bytes from runStart up to pos need no change and are not yet copied; they are appended in
    // one go when a replacement comes or the text ends.
    std::size_t runStart = 0;
    std::size_t pos = 0;
    while (pos < size) {
        if (size - pos >= sizeof(std::uint64_t)) {
            std::uint64_t word;
            // memcpy because the position may be unaligned. Byte order does not matter, as the
            // test only asks about the word as a whole.
            std::memcpy(&word, data + pos, sizeof word);
            if (!AnyNotPlain(word)) {
                pos += sizeof word;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(data[pos]);
        const unsigned char byteClass = kByteClasses[c];
        if (byteClass == kPlain) {
            ++pos;
            continue;
        }
        std::size_t length = 1;
        const char* replacement = nullptr;
        if (byteClass == kNonAscii) {
            const DecodedChar decoded = DecodeUtf8At(text, pos);
            if (decoded.length == 0) replacement = "\\ufffd";
            else if (decoded.codepoint == 0x2028) replacement = "\\u2028";
            else if (decoded.codepoint == 0x2029) replacement = "\\u2029";
            else {
                // Steps over the whole character, so the next decode never starts in the middle of
                // a valid one.
                pos += decoded.length;
                continue;
            }
            length = decoded.length == 0 ? 1 : decoded.length;
        }
        out.append(data + runStart, pos - runStart);
        if (replacement != nullptr) out.append(replacement, 6);
        else AppendAsciiEscape(out, c);
        pos += length;
        runStart = pos;
    }
    out.append(data + runStart, size - runStart);
    out.push_back('"');
}

void AppendNumber(std::string& out, double value)
{
    if (!std::isfinite(value)) {
        out.append("null", 4);
        return;
    }
    // Has to come before the integer path, where -0.0 would convert to 0 and lose its sign.
    if (value == 0) {
        if (std::signbit(value)) out.append("-0", 2);
        else out.push_back('0');
        return;
    }
    // Integers up to 2^53 are written exactly, which is also their shortest form.
    constexpr double exactLimit = 9007199254740992.0;
    // The range check also keeps the cast defined. A fraction fails the round trip below: 2.5
    // becomes 2, which differs, and goes to AppendShortest.
    if (value >= -exactLimit && value <= exactLimit) {
        const auto integer = static_cast<std::int64_t>(value);
        if (static_cast<double>(integer) == value) {
            char buffer[24];
            const auto written = std::to_chars(buffer, buffer + sizeof buffer, integer);
            out.append(buffer, written.ptr);
            return;
        }
    }
    AppendShortest(out, value);
}

void AppendCanonical(std::string& out, const Value& value)
{
    std::vector<Frame> stack;
    std::vector<const Member*> order;
    const Value* current = &value;
    while (current != nullptr) {
        // The case numbers are positions in the variant Value::data and must follow any change to
        // its order.
        switch (current->data.index()) {
        case 0: out.append("null", 4); break;
        case 1: out.append(std::get<bool>(current->data) ? "true" : "false"); break;
        case 2: AppendNumber(out, std::get<double>(current->data)); break;
        // Integers are written as doubles, so 1 and 1.0 give the same text, and 9007199254740993
        // comes out as 9007199254740992.
        case 6: AppendNumber(out, static_cast<double>(std::get<std::int64_t>(current->data))); break;
        case 3: AppendString(out, std::get<std::string>(current->data)); break;
        case 4:
            // Empty containers are written whole and get no frame, so each frame pushed has at
            // least one entry to write.
            if (std::get<Array>(current->data).empty()) {
                out.append("[]", 2);
            } else {
                out.push_back('[');
                stack.push_back({current, 0, 0, 0, false});
            }
            break;
        case 5: {
            const Object& object = std::get<Object>(current->data);
            if (object.empty()) {
                out.append("{}", 2);
            } else if (IsStrictlySorted(object)) {
                out.push_back('{');
                stack.push_back({current, 0, 0, 0, false});
            } else {
                out.push_back('{');
                const std::size_t begin = order.size();
                AppendMemberOrder(order, object);
                stack.push_back({current, 0, begin, order.size(), true});
            }
            break;
        }
        }

        // Find the next value to write, closing finished containers.
        current = nullptr;
        // One value may end several containers: after the 1 in [[1]] both brackets are closed
        // here. With the stack empty, current stays null and the outer loop ends.
        while (current == nullptr && !stack.empty()) {
            Frame& frame = stack.back();
            if (const Array* array = std::get_if<Array>(&frame.container->data)) {
                if (frame.next < array->size()) {
                    if (frame.next > 0) out.push_back(',');
                    current = &(*array)[frame.next++];
                } else {
                    out.push_back(']');
                    stack.pop_back();
                }
                continue;
            }
            const Object& object = std::get<Object>(frame.container->data);
            const std::size_t count = frame.ordered ? frame.orderEnd - frame.orderBegin : object.size();
            if (frame.next < count) {
                if (frame.next > 0) out.push_back(',');
                const Member& member = frame.ordered ? *order[frame.orderBegin + frame.next] : object[frame.next];
                // Advanced before the member's value is written, so the frame already points at
                // the next member when control returns to it.
                ++frame.next;
                AppendString(out, member.first);
                out.push_back(':');
                current = &member.second;
            } else {
                out.push_back('}');
                // Nested objects have already given back their ranges, so this object's range is
                // the tail of the list. It must be cut before the pop, which destroys the frame.
                if (frame.ordered) order.resize(frame.orderBegin);
                stack.pop_back();
            }
        }
    }
}

std::string Canonical(const Value& value)
{
    std::string out;
    // Only a starting capacity; longer text makes the string grow.
    out.reserve(256);
    AppendCanonical(out, value);
    return out;
}

} // namespace platform::json
