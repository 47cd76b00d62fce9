#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::cors {

// The header names listed in an Access-Control-Request-Headers value, in the order given and in
// canonical form, so that they can be compared exactly: the value is split at every "," and every
// blank (space or tab); only ASCII letters, digits, "-", "_" and "." are kept; a letter is upper case
// when it opens its piece or follows a "-" (the character before it counts whether kept or not),
// lower case otherwise. Pieces left empty are dropped.
//   "content-type, accept" -> Content-Type, Accept
std::vector<std::string> ParseHeaderList(std::string_view value);

} // namespace platform::cors
