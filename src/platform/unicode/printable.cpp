/*
 * Looks a code point up in a table of non-printable ranges. IsPrintable answers ASCII and values
 * above U+10FFFF directly and uses a binary search for the rest, so the ranges must stay in
 * ascending order and must not overlap.
 */
#include "platform/unicode/printable.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace platform::unicode {
namespace {

// Both ends belong to the range.
struct Range {
    char32_t first;
    char32_t last;
};

// Non-printable ranges above U+007F, sorted: C1 controls, spaces (Zs), separators (Zl, Zp), format
// characters (Cf), private use (Co) and the non-characters.
constexpr std::array<Range, 40> nonPrintable{{
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF}, {0x3FFFE, 0x3FFFF}, {0x4FFFE, 0x4FFFF}, {0x5FFFE, 0x5FFFF},
    {0x6FFFE, 0x6FFFF}, {0x7FFFE, 0x7FFFF}, {0x8FFFE, 0x8FFFF}, {0x9FFFE, 0x9FFFF}, {0xAFFFE, 0xAFFFF},
    {0xBFFFE, 0xBFFFF}, {0xCFFFE, 0xCFFFF}, {0xDFFFE, 0xDFFFF}, {0xE0001, 0xE007F}, {0xEFFFE, 0x10FFFF},
}};

} // namespace

bool IsPrintable(char32_t codepoint)
{
    if (codepoint < 0x80) return codepoint >= 0x20 && codepoint != 0x7F;
    if (codepoint > 0x10FFFF) return false;
    // Finds the first range starting after the code point; only the one before it can hold the
    // code point. For U+00AD the search gives {0x0600, 0x0605}, the step back {0x00AD, 0x00AD},
    // and 0xAD > 0xAD is false: not printable.
    auto it = std::upper_bound(nonPrintable.begin(), nonPrintable.end(), codepoint,
                               [](char32_t cp, const Range& r) { return cp < r.first; });
    // Stepping back from begin would leave the table.
    if (it == nonPrintable.begin()) return true;
    --it;
    return codepoint > it->last;
}

} // namespace platform::unicode
