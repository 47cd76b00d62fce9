#pragma once

#include <string_view>

#include "platform/error.hpp"

namespace platform::http::detail {

// The path of a request target as the client escaped it: origin form "/a/b?q", absolute form
// "http://h/a/b", asterisk form "*", and for CONNECT the authority form (no path). An error when
// the target is malformed, for instance a broken percent escape.
Result<std::string_view> EncodedPathOfTarget(std::string_view target, bool isConnect);

} // namespace platform::http::detail
