#pragma once

namespace platform::unicode {

// Whether a code point above U+007F is shown as itself in quoted log values: letters, marks, numbers,
// punctuation and symbols are; controls, format characters, non-ASCII spaces, line and paragraph
// separators, private-use code points and non-characters are not.
bool IsPrintable(char32_t codepoint);

} // namespace platform::unicode
