#pragma once

#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace platform::json {

// Appends text as a quoted JSON string: " and \ escaped with a backslash; \n, \r, \t; other
// control characters and <, >, & as \u00xx; U+2028 and U+2029 as \u2028 and \u2029; each byte that
// is not valid UTF-8 as \ufffd; everything else as it is.
void AppendString(std::string& out, std::string_view text);

// Appends the shortest decimal text that reads back as value: plain notation for 0 and for
// 1e-6 <= |value| < 1e21, otherwise d[.ddd]e(+|-)n. NaN and infinities are written as null.
void AppendNumber(std::string& out, double value);

// Appends value as compact JSON with the members of every object in ascending byte order of their
// keys; of a repeated key only the last member is written. Works without recursion.
void AppendCanonical(std::string& out, const Value& value);

std::string Canonical(const Value& value);

} // namespace platform::json
