#pragma once

#include <cstddef>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json/value.hpp"

namespace platform::json {

// Deepest nesting of arrays and objects that a text may have.
inline constexpr std::size_t kMaxDepth = 10000;

// True when text is exactly one JSON text (any value at the top, white space around it). Only the
// syntax is checked: invalid UTF-8 and unpaired surrogate escapes inside strings are accepted;
// nesting deeper than kMaxDepth is not. Builds no values.
bool IsValidJson(std::string_view text) noexcept;

enum class MemberOrder {
    // Members sorted in ascending byte order of their keys; of a repeated key only the last stays.
    Canonical,
    // Members in document order, repeated keys included.
    AsWritten,
};

// Decodes one JSON text. Numbers are read as the nearest double; a number beyond the double range is
// an error, one too small for it becomes zero. In strings and keys every byte that is not valid
// UTF-8 and every unpaired surrogate escape becomes U+FFFD.
platform::Result<Value> Parse(std::string_view text, MemberOrder order);

} // namespace platform::json
