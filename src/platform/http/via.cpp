/*
 * Parses Via field values with small readers that pass positions in the text along, and writes
 * such values back. ParseVia skips separators and gives each element to ReadElement; when that
 * fails, the position has not moved, so SkipElement starts again from the element's first
 * character. RenderVia tests its entries with the same protocol and received-by readers, which
 * keeps writing and parsing in agreement.
 */
#include "platform/http/via.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>

#include <fmt/format.h>

namespace platform::http {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsTokenCharacter(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c)) return true;
    // The readers rely on "/", ":", "," and "(" not being token characters: each of them ends a
    // token.
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
// Allowed inside a comment as itself or after a backslash (the parentheses and backslash only escaped).
bool IsCommentCharacter(char c)
{
    // Where char is signed, bytes from 0x80 up would be negative and fail the lower bound; the
    // cast lets them through.
    const auto byte = static_cast<unsigned char>(c);
    return c == '\t' || (byte >= 0x20 && byte != 0x7f);
}

// Each reader takes text from `at` and returns where it stopped, or nothing when the text there
// does not have the form.

std::optional<std::size_t> ReadToken(std::string_view text, std::size_t at)
{
    const std::size_t start = at;
    while (at < text.size() && IsTokenCharacter(text[at])) ++at;
    if (at == start) return std::nullopt;
    return at;
}

std::optional<std::size_t> ReadProtocol(std::string_view text, std::size_t at)
{
    const auto name = ReadToken(text, at);
    // Once a "/" follows, a second token is required: "HTTP/2" reads to position 6, "HTTP/" yields
    // nothing.
    if (!name || *name == text.size() || text[*name] != '/') return name;
    return ReadToken(text, *name + 1);
}

std::optional<std::size_t> ReadReceivedBy(std::string_view text, std::size_t at)
{
    if (at < text.size() && text[at] == '[') {
        // Only the characters between the brackets are checked, not the shape of the address; "[]"
        // is refused.
        const std::size_t start = ++at;
        while (at < text.size() && (IsHexDigit(text[at]) || text[at] == ':' || text[at] == '.')) ++at;
        if (at == start || at == text.size() || text[at] != ']') return std::nullopt;
        ++at;
    } else {
        const auto host = ReadToken(text, at);
        if (!host) return std::nullopt;
        at = *host;
    }
    if (at < text.size() && text[at] == ':') {
        // The digits may be absent and their range is not checked, so "a:" and "a:99999" both
        // read.
        ++at;
        while (at < text.size() && IsDigit(text[at])) ++at;
    }
    return at;
}

// `at` is on the opening parenthesis; returns the position after the closing one.
std::optional<std::size_t> ReadComment(std::string_view text, std::size_t at)
{
    // The opening parenthesis at `at` raises this to 1 before a ")" can lower it, so it never
    // wraps. For "(a (b) c)" it runs 1, 2, 1, 0 and the result is 9.
    std::size_t depth = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (!IsCommentCharacter(c)) return std::nullopt;
        if (c == '\\') {
            // Stepping over the escaped character keeps "\)" from closing the comment.
            if (++at == text.size() || !IsCommentCharacter(text[at])) return std::nullopt;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            return at + 1;
        }
    }
    return std::nullopt;
}

std::size_t SkipBlanks(std::string_view text, std::size_t at)
{
    while (at < text.size() && IsBlank(text[at])) ++at;
    return at;
}

// One element starting at `at`; on success `at` moves to the "," that ends it or to the end.
std::optional<ViaEntry> ReadElement(std::string_view text, std::size_t& at)
{
    const auto protocolEnd = ReadProtocol(text, at);
    if (!protocolEnd) return std::nullopt;
    std::size_t position = SkipBlanks(text, *protocolEnd);
    if (position == *protocolEnd) return std::nullopt;
    const auto receivedByEnd = ReadReceivedBy(text, position);
    if (!receivedByEnd) return std::nullopt;
    ViaEntry entry{std::string(text.substr(at, *protocolEnd - at)),
                   std::string(text.substr(position, *receivedByEnd - position)),
                   {}};
    position = SkipBlanks(text, *receivedByEnd);
    // A comment needs a blank before it: "1.1 a(x)" fails at the check for a comma below.
    if (position > *receivedByEnd && position < text.size() && text[position] == '(') {
        const auto commentEnd = ReadComment(text, position);
        if (!commentEnd) return std::nullopt;
        // The 2 stands for both parentheses: "(x, y)" spans 6 characters and leaves the 4 of "x,
        // y".
        entry.comment = text.substr(position + 1, *commentEnd - position - 2);
        position = SkipBlanks(text, *commentEnd);
    }
    if (position < text.size() && text[position] != ',') return std::nullopt;
    at = position;
    return entry;
}

// Past an element that did not read: to the next "," outside parentheses, or the end.
std::size_t SkipElement(std::string_view text, std::size_t at)
{
    std::size_t depth = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c == ',' && depth == 0) break;
        if (c == '\\' && depth > 0) {
            ++at;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
        }
    }
    // A backslash as last character inside parentheses carries `at` one past the end; ParseVia
    // tests for the end by equality and would miss it.
    return std::min(at, text.size());
}

bool IsWhole(std::string_view text, std::optional<std::size_t> (*read)(std::string_view, std::size_t))
{
    const auto end = read(text, 0);
    return end && *end == text.size();
}

} // namespace

ViaList ParseVia(const std::vector<std::string_view>& values, std::size_t limit)
{
    ViaList list;
    for (const std::string_view value : values) {
        std::size_t at = 0;
        while (true) {
            while (at < value.size() && (IsBlank(value[at]) || value[at] == ',')) ++at;
            if (at == value.size()) break;
            // Tested after separators are skipped, so trailing commas alone do not count as
            // truncation. Elements that failed to read do not use up the limit.
            if (list.entries.size() == limit) {
                list.truncated = true;
                return list;
            }
            if (auto entry = ReadElement(value, at)) {
                list.entries.push_back(std::move(*entry));
            } else {
                at = SkipElement(value, at);
            }
        }
    }
    return list;
}

bool ViaNames(const std::vector<ViaEntry>& entries, std::string_view receivedBy)
{
    return std::any_of(entries.begin(), entries.end(),
                       [receivedBy](const ViaEntry& entry) { return entry.receivedBy == receivedBy; });
}

std::string RenderVia(const std::vector<ViaEntry>& entries)
{
    std::string value;
    for (const ViaEntry& entry : entries) {
        // A readable prefix is not enough: a received-by of "a, 1.0 b" would read back as two
        // entries.
        if (!IsWhole(entry.protocol, ReadProtocol) || !IsWhole(entry.receivedBy, ReadReceivedBy)) continue;
        if (!value.empty()) value += ", ";
        value += entry.protocol;
        value += ' ';
        value += entry.receivedBy;
    }
    return value;
}

std::string MakeViaPseudonym()
{
    std::random_device device;
    const std::uint64_t bits = (std::uint64_t{device()} << 32) | device();
    // Zero padding keeps the length constant, and all characters are token characters, so
    // ReadReceivedBy accepts the result.
    return fmt::format("quorvel-{:016x}", bits);
}

} // namespace platform::http
