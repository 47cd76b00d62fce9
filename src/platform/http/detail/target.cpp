/*
 * Finds the path within a request target, choosing the parse by the target's first character and
 * by whether the method is CONNECT. Nothing is copied: the returned view points into the caller's
 * target and must not outlive it.
 */
#include "platform/http/detail/target.hpp"

#include <boost/url/parse.hpp>

namespace platform::http::detail {

Result<std::string_view> EncodedPathOfTarget(std::string_view target, bool isConnect)
{
    static const Error malformed = Error::New("malformed request target");
    if (target == "*") return std::string_view(target);
    if (!target.empty() && target.front() == '/') {
        auto parsed = boost::urls::parse_origin_form(target);
        if (!parsed) return malformed;
        auto path = parsed->encoded_path();
        return std::string_view(path.data(), path.size());
    }
    // A target such as "host:443" has no path, so it is accepted unparsed, with an empty view.
    if (isConnect) return std::string_view();
    auto parsed = boost::urls::parse_absolute_uri(target);
    if (!parsed) return malformed;
    auto path = parsed->encoded_path();
    return std::string_view(path.data(), path.size());
}

} // namespace platform::http::detail
