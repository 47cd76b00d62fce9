/*
 * Walks the value with one index that skips a run of separators, then spans a piece, and hands
 * each piece to a character filter that appends to a fresh string.
 */
#include "platform/cors/header_list.hpp"

namespace platform::cors {

namespace {

bool IsSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsOtherKept(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'; }

// Appends the canonical form of one piece; the piece holds no separator.
void AppendCanonical(std::string_view piece, std::string& name)
{
    for (std::size_t i = 0; i < piece.size(); ++i) {
        const char c = piece[i];
        // Looks at the input rather than at name, so a dropped character still counts: in "x-!a"
        // the "a" follows "!", which gives "X-a".
        const bool upper = i == 0 || piece[i - 1] == '-';
        if (IsLower(c)) {
            name += upper ? static_cast<char>(c - 'a' + 'A') : c;
        } else if (IsUpper(c)) {
            name += upper ? c : static_cast<char>(c - 'A' + 'a');
        } else if (IsOtherKept(c)) {
            name += c;
        }
    }
}

} // namespace

std::vector<std::string> ParseHeaderList(std::string_view value)
{
    std::vector<std::string> names;
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && IsSeparator(value[i])) ++i;
        const std::size_t start = i;
        while (i < value.size() && !IsSeparator(value[i])) ++i;
        if (i == start) break; // only separators were left
        std::string name;
        // The filter appends at most one character per input character, so this room is enough.
        name.reserve(i - start);
        AppendCanonical(value.substr(start, i - start), name);
        // A piece of dropped characters alone, such as "!!", adds no entry.
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}

} // namespace platform::cors
