#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.hpp"
#include "platform/yaml/document.hpp"

namespace platform::yaml {

// A plain "", "~", "null", "Null" or "NULL" scalar; a quoted "" is text, not null.
bool IsNull(const Node& node);

// One of YAML 1.1's boolean words (y, yes, true, on, n, no, false, off, in their accepted spellings).
bool IsBool(std::string_view scalar);
// True for the words of IsBool that mean true (y, yes, true, on in their spellings).
bool IsTrue(std::string_view scalar);

// The YAML 1.1 integer notations: optional sign, then decimal, 0x hex, 0-prefixed octal or 0b binary, with
// underscores ignored; a decimal with a fraction and/or exponent is truncated toward zero (5004.9 -> 5004,
// 1e3 -> 1000). Anything else, booleans and .inf/.nan included, is "not an integer"; a value outside the
// signed 64-bit range is "integer out of range". The caller decides whether the scalar's style allows a number.
platform::Result<std::int64_t> ParseInt64(std::string_view scalar);

} // namespace platform::yaml
