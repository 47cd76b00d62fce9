#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/request.hpp"

namespace quorvel::auth {

// What a request brings to prove who sent it.
struct PresentedToken {
    bool given = false; // an Authorization header, or an access_token parameter where one counts
    std::string token;  // empty when what was given is not a bearer token
};

// The token of "Authorization: Bearer <token>" (the scheme in any letter case); where queryCounts and
// the request has no Authorization header, the first "access_token" parameter of the query, with its
// percent escapes decoded.
PresentedToken PresentedTokenOf(const platform::http::Request& request, bool queryCounts);

// The request target with the value of every access_token parameter replaced, for records.
std::string TargetForRecords(std::string_view target);

} // namespace quorvel::auth
