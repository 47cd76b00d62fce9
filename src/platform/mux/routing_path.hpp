#pragma once

#include <string>
#include <string_view>

namespace platform::mux {

// The path a request is routed by: the path as the client escaped it when that escaping differs from
// the canonical escaping of the decoded path, otherwise the decoded path; an empty path is "/".
std::string RoutingPath(std::string_view encodedPath);

// The path with its percent escapes decoded.
std::string DecodePath(std::string_view encodedPath);

} // namespace platform::mux
