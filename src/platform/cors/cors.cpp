/*
 * Decides which cross-origin headers an answer gets. NewMiddleware turns the options into one
 * immutable Policy, which its handlers share. Each request is sorted into preflight or actual: a
 * preflight gets its headers and normally ends here, while an actual request gets its headers and
 * goes on to the next handler. A refusal is expressed only by leaving the permission headers out,
 * and it is the browser that then withholds the answer from the page.
 */
#include "platform/cors/cors.hpp"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>

#include "platform/cors/header_list.hpp"

namespace platform::cors {

namespace {

using boost::beast::http::field;
using platform::http::HandlerFunc;
using platform::http::Request;
using platform::http::RequestHeader;
using platform::http::ResponseWriter;

// Works on ASCII letters only, so the result does not depend on the process's locale.
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string UpperCase(std::string_view text)
{
    std::string upper(text);
    for (char& c : upper) c = AsciiUpper(c);
    return upper;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    // The sizes must be compared first: std::equal is given no end for b and would read past a
    // shorter one.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiUpper(x) == AsciiUpper(y); });
}

std::string Join(const std::vector<std::string>& names)
{
    std::string joined;
    for (const std::string& name : names) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    return joined;
}

// One entry may itself hold several names. Configured and requested names both go through
// ParseHeaderList, which is what lets Contains compare them exactly.
std::vector<std::string> CanonicalNames(const std::vector<std::string>& entries)
{
    std::vector<std::string> names;
    for (const std::string& entry : entries) {
        for (std::string& name : ParseHeaderList(entry)) names.push_back(std::move(name));
    }
    return names;
}

bool Contains(const std::vector<std::string>& list, std::string_view item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The options in the form requests are checked against, worked out once.
class Policy {
public:
    // A "*" anywhere in the origins list admits every origin, whatever else is listed. The joined
    // and numeric header values are prepared here once, with an empty string meaning the header is
    // not sent: MaxAge 600 is kept as "600", 0 as empty.
    explicit Policy(const Options& options)
        : anyOrigin_(Contains(options.AllowedOrigins, "*")), origins_(options.AllowedOrigins),
          headers_(CanonicalNames(options.AllowedHeaders)),
          exposedHeaders_(Join(CanonicalNames(options.ExposedHeaders))), credentials_(options.AllowCredentials),
          maxAge_(options.MaxAge > 0 ? std::to_string(options.MaxAge) : std::string()),
          passthrough_(options.OptionsPassthrough)
    {
        for (const std::string& method : options.AllowedMethods) {
            if (!method.empty()) methods_.push_back(UpperCase(method));
        }
    }

    static bool IsPreflight(const Request& request)
    {
        // An absent field reads as empty, so an OPTIONS request that names no method to ask for is
        // handled as an actual request and reaches the route's handler.
        return request.Method() == "OPTIONS" && !request.Header()[field::access_control_request_method].empty();
    }

    bool Passthrough() const { return passthrough_; }

    void AddPreflightHeaders(const RequestHeader& request, boost::beast::http::fields& answer) const
    {
        // Vary comes before the checks because a refusal depends on these request headers too, and
        // a cache must not reuse it for another origin. Using insert adds field lines and keeps a
        // Vary value that is already there.
        answer.insert(field::vary, "Origin");
        answer.insert(field::vary, "Access-Control-Request-Method");
        answer.insert(field::vary, "Access-Control-Request-Headers");

        const std::string_view origin = request[field::origin];
        // All checks come before the first permission header is set, so a refused preflight
        // carries Vary alone and never a partial grant.
        if (!OriginAllowed(origin)) return;
        const std::string_view method = request[field::access_control_request_method];
        if (!MethodAllowed(method)) return;
        // A list may come in several field lines; together they read as one comma-separated value.
        std::vector<std::string> names;
        for (auto [it, end] = request.equal_range(field::access_control_request_headers); it != end; ++it) {
            for (std::string& name : ParseHeaderList(it->value())) names.push_back(std::move(name));
        }
        for (const std::string& name : names) {
            // One unlisted name refuses the whole preflight: with the default headers, asking for
            // Content-Type and X-Token grants neither.
            if (!Contains(headers_, name)) return;
        }

        answer.set(field::access_control_allow_origin, AllowOriginValue(origin));
        // Only the method asked for: the allowed list is not disclosed.
        answer.set(field::access_control_allow_methods, UpperCase(method));
        if (!names.empty()) answer.set(field::access_control_allow_headers, Join(names));
        if (credentials_) answer.set(field::access_control_allow_credentials, "true");
        if (!maxAge_.empty()) answer.set(field::access_control_max_age, maxAge_);
    }

    void AddActualHeaders(const Request& request, boost::beast::http::fields& answer) const
    {
        answer.insert(field::vary, "Origin");

        const std::string_view origin = request.Header()[field::origin];
        // A refused request is not stopped: it still runs the handler, and its answer merely lacks
        // the permission headers.
        if (!OriginAllowed(origin) || !MethodAllowed(request.Method())) return;

        answer.set(field::access_control_allow_origin, AllowOriginValue(origin));
        if (credentials_) answer.set(field::access_control_allow_credentials, "true");
        if (!exposedHeaders_.empty()) answer.set(field::access_control_expose_headers, exposedHeaders_);
    }

private:
    // An empty origin counts as none, and no origin is never allowed.
    bool OriginAllowed(std::string_view origin) const
    {
        if (origin.empty()) return false;
        if (anyOrigin_) return true;
        return std::any_of(origins_.begin(), origins_.end(),
                           [origin](const std::string& allowed) { return EqualsIgnoringCase(allowed, origin); });
    }

    bool MethodAllowed(std::string_view method) const
    {
        // OPTIONS is admitted even when the configured methods leave it out.
        if (EqualsIgnoringCase(method, "OPTIONS")) return true;
        return std::any_of(methods_.begin(), methods_.end(),
                           [method](const std::string& allowed) { return EqualsIgnoringCase(allowed, method); });
    }

    // Browsers refuse "*" on requests with credentials, so those get their own origin back.
    std::string_view AllowOriginValue(std::string_view origin) const
    {
        // With "*" and no credentials the answer is "*"; with credentials, or with a list of
        // origins, it is the request's own origin, which OriginAllowed has already admitted.
        return anyOrigin_ && !credentials_ ? std::string_view("*") : origin;
    }

    bool anyOrigin_;
    std::vector<std::string> origins_;
    std::vector<std::string> methods_; // upper case
    std::vector<std::string> headers_; // canonical names
    std::string exposedHeaders_;       // joined; empty: not sent
    bool credentials_;
    std::string maxAge_; // empty: not sent
    bool passthrough_;
};

} // namespace

platform::http::Middleware NewMiddleware(Options options)
{
    // The policy is const and shared by each handler made from this middleware, so requests read
    // it without locking.
    auto policy = std::make_shared<const Policy>(options);
    return [policy](HandlerFunc next) -> HandlerFunc {
        // This lambda is a coroutine, so its captures live in the handler object and not in the
        // coroutine frame: the handler, the writer and the request must all outlive the awaitable.
        return [policy, next = std::move(next)](ResponseWriter& writer,
                                                const Request& request) -> boost::asio::awaitable<void> {
            if (Policy::IsPreflight(request)) {
                policy->AddPreflightHeaders(request.Header(), writer.Header());
                if (!policy->Passthrough()) {
                    // A refused preflight gets status 200 as well; the browser learns of the
                    // refusal from the missing headers.
                    writer.WriteHeader(200);
                    co_return;
                }
            } else {
                policy->AddActualHeaders(request, writer.Header());
            }
            co_await next(writer, request);
        };
    };
}

} // namespace platform::cors
