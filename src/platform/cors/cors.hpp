#pragma once

#include <string>
#include <vector>

#include "platform/http/handler.hpp"

namespace platform::cors {

// Settings of the cross-origin middleware, fixed when it is made.
struct Options {
    // "*" admits every origin; any other entry admits the origin equal to it, ignoring case.
    std::vector<std::string> AllowedOrigins{"*"};
    // Compared ignoring case; OPTIONS always passes. The default is the methods a browser sends
    // cross-origin without asking first.
    std::vector<std::string> AllowedMethods{"GET", "HEAD", "POST"};
    // Header names a preflight may ask for, compared in canonical form (see ParseHeaderList).
    std::vector<std::string> AllowedHeaders{"Origin", "Accept", "Content-Type"};
    // Response headers a page may read, sent on admitted actual requests; none by default.
    std::vector<std::string> ExposedHeaders;
    // Whether pages may send credentials; then the origin is echoed in place of "*".
    bool AllowCredentials = false;
    // Seconds a browser may keep a preflight answer; 0 or less: the header is never sent.
    int MaxAge = 0;
    // Whether preflights go on to the route's handler after their headers are set, in place of the
    // middleware's own empty 200 answer.
    bool OptionsPassthrough = false;
};

// A middleware that answers cross-origin preflights itself and adds the cross-origin headers to
// every other answer before the route's handler runs. It keeps no state between requests.
platform::http::Middleware NewMiddleware(Options options);

} // namespace platform::cors
