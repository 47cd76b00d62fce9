/*
 * Checks, repairs and writes UTF-8. ValidUtf8PrefixLength measures how far a text is well-formed,
 * decoding just its non-ASCII characters. ReplaceInvalidUtf8 alternates between copying such a
 * prefix and replacing the single byte that ended it.
 */
#include "platform/unicode/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace platform::unicode {

std::size_t ValidUtf8PrefixLength(std::string_view text) noexcept
{
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t pos = 0;
    while (pos < size) {
        // Most text is ASCII: skip it eight bytes at a time.
        while (pos + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, data + pos, sizeof word);
            // A set top bit in one of the eight bytes means non-ASCII, whatever the byte order.
            if ((word & 0x8080808080808080ull) != 0) break;
            pos += 8;
        }
        // The eight-byte steps may have reached the end exactly.
        if (pos >= size) break;
        if (static_cast<unsigned char>(data[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const DecodedChar c = DecodeUtf8At(text, pos);
        if (c.length == 0) return pos;
        pos += c.length;
    }
    return size;
}

void AppendUtf8(std::string& out, char32_t codepoint)
{
    if (codepoint < 0x80) {
        out += static_cast<char>(codepoint);
    } else if (codepoint < 0x800) {
        // U+00E9 gives 0xC0 | 0x03 = C3, then 0x80 | 0x29 = A9.
        out += static_cast<char>(0xC0 | (codepoint >> 6));
        out += static_cast<char>(0x80 | (codepoint & 0x3F));
    } else if (codepoint < 0x10000) {
        // U+20AC gives E2 82 AC.
        out += static_cast<char>(0xE0 | (codepoint >> 12));
        out += static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codepoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codepoint >> 18));
        out += static_cast<char>(0x80 | ((codepoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codepoint & 0x3F));
    }
}

std::string ReplaceInvalidUtf8(std::string_view text)
{
    std::size_t valid = ValidUtf8PrefixLength(text);
    if (valid == text.size()) return std::string(text);

    std::string out;
    // A replacement puts three bytes in place of one, so 16 spare bytes cover eight of them.
    out.reserve(text.size() + 16);
    std::size_t pos = 0;
    while (pos < text.size()) {
        out.append(text.data() + pos, valid);
        pos += valid;
        if (pos >= text.size()) break;
        // The byte at pos starts no well-formed sequence: replace it alone and go on after it.
        AppendReplacementChar(out);
        ++pos;
        // Measured afresh after one byte, so a cut-off sequence gives one replacement per byte: E2
        // 82 before "b" becomes two of them, then "b".
        valid = ValidUtf8PrefixLength(text.substr(pos));
    }
    return out;
}

} // namespace platform::unicode
