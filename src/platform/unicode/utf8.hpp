#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::unicode {

// One character read from UTF-8 text. length is 0 when the byte at the position does not start a
// well-formed sequence (overlong form, encoded surrogate, above U+10FFFF, truncated, stray
// continuation byte); codepoint is then 0.
struct DecodedChar {
    char32_t codepoint;
    std::size_t length;
};

// Reads the character that starts at text[pos]; pos must be < text.size().
inline DecodedChar DecodeUtf8At(std::string_view text, std::size_t pos) noexcept
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) return {b0, 1};

    const std::size_t left = text.size() - pos;
    // Bounds of the second byte depend on the lead byte; later bytes are always 80..BF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    std::size_t length;
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0Fu;
        if (b0 == 0xE0) lo = 0xA0;      // overlong
        else if (b0 == 0xED) hi = 0x9F; // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07u;
        if (b0 == 0xF0) lo = 0x90;      // overlong
        else if (b0 == 0xF4) hi = 0x8F; // above U+10FFFF
    } else {
        return {0, 0};
    }
    if (left < length) {
        // Truncated: the byte is invalid whatever follows, but a later byte may still be fine.
        return {0, 0};
    }
    const unsigned char b1 = byte(pos + 1);
    if (b1 < lo || b1 > hi) return {0, 0};
    cp = (cp << 6) | (b1 & 0x3Fu);
    for (std::size_t i = 2; i < length; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0u) != 0x80u) return {0, 0};
        cp = (cp << 6) | (b & 0x3Fu);
    }
    return {cp, length};
}

// Length of the longest prefix of text that is well-formed UTF-8.
std::size_t ValidUtf8PrefixLength(std::string_view text) noexcept;

inline bool IsValidUtf8(std::string_view text) noexcept { return ValidUtf8PrefixLength(text) == text.size(); }

// text with every byte that is not part of a well-formed sequence replaced by U+FFFD, one per byte.
std::string ReplaceInvalidUtf8(std::string_view text);

// Appends codepoint in UTF-8; codepoint must be a Unicode scalar value (at most U+10FFFF, no surrogate).
void AppendUtf8(std::string& out, char32_t codepoint);

// Appends the replacement character U+FFFD in UTF-8.
inline void AppendReplacementChar(std::string& out) { out.append("\xEF\xBF\xBD", 3); }

} // namespace platform::unicode
