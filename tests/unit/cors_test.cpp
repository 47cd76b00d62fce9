/*
 * Checks the CORS code from two sides: the parser that turns a header value into a list of names,
 * and the middleware as a client sees it. Each middleware case holds its own settings, one request
 * and the whole expected outcome. Check passes the request through Run, which wraps a small
 * handler in the middleware and boils the answer down to an Outcome, then compares that field by
 * field. Admission or refusal therefore shows only in the answer's headers and in whether the
 * handler ran. The tests split into preflights, actual requests and settings other than the
 * relay's.
 */
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <gtest/gtest.h>

#include "http_test_support.hpp"
#include "platform/cors/cors.hpp"
#include "platform/cors/header_list.hpp"

namespace {

using platform::cors::Options;
using platform::http::HandlerFunc;
using platform::http::Request;
using platform::http::ResponseWriter;
using Names = std::vector<std::string>;
using Fields = std::vector<std::pair<std::string, std::string>>;
using AccessControl = std::multimap<std::string, std::string>;

// Spaces, tabs and commas all separate names. Within a name, the first letter and a letter right
// after "-" become upper case and the others lower. In "x-1st-ab" the digit takes the first place
// of its piece, so the "s" stays small and the result is "X-1st-Ab".
TEST(ParseHeaderList, SplitsFiltersAndCanonicalises)
{
    struct Case {
        const char* value;
        Names names;
    };
    // Order is part of the expectation, since the lists are compared as vectors. "h\xC3\xA9llo"
    // loses both bytes of its non-ASCII letter and stays one name, so a dropped character does not
    // split a name the way a comma or a space does.
    const Case cases[] = {
        {"content-type, accept", {"Content-Type", "Accept"}},
        {"x-requested-with", {"X-Requested-With"}},
        {"Accept,Content-Type", {"Accept", "Content-Type"}},
        {"CONTENT-TYPE", {"Content-Type"}},
        {"", {}},
        {" ,, \t, ", {}},
        {",origin,,  accept ,", {"Origin", "Accept"}},
        {"a b\tc", {"A", "B", "C"}},
        {"x_custom.name", {"X_custom.name"}},
        {"x-1st-ab", {"X-1st-Ab"}},
        {"a--b", {"A--B"}},
        {"-abc", {"-Abc"}},
        // Dropped characters still count for their position: a letter after one is not first in
        // its piece, and one after a dropped character after "-" does not follow the "-".
        {"*abc", {"abc"}},
        {"\"content-type\"", {"content-Type"}},
        {"x-*y", {"X-y"}},
        {"x*-y", {"X-Y"}},
        {"a;b", {"Ab"}},
        {"h\xC3\xA9llo", {"Hllo"}},
        // A piece left empty by the filter is dropped.
        {"*, (), accept", {"Accept"}},
    };
    // The value is printed in quotes so that an empty or blank one can still be recognised in a
    // failure message.
    for (const Case& c : cases) {
        EXPECT_EQ(platform::cors::ParseHeaderList(c.value), c.names) << '"' << c.value << '"';
    }
}

// The settings the relay group uses: only the allowed methods differ from the defaults.
Options ServiceOptions()
{
    Options options;
    // The assignment replaces the whole default list. PUT depends on it: the last test shows the
    // defaults refusing that method.
    options.AllowedMethods = {"GET", "POST", "PUT", "OPTIONS"};
    return options;
}

// The cases fill this by position, so a member that is added or moved changes the meaning of every
// braced outcome below.
struct Outcome {
    unsigned status;
    std::string body;
    // One entry for each Vary field line, in the order of the answer and not split at commas.
    // Three names joined in a single line would not equal the three entries of preflightVary.
    Names vary;
    // A multimap keeps a header that was sent twice, so a duplicate fails the comparison instead
    // of vanishing. The order among different names does not matter.
    AccessControl accessControl; // every header whose name begins with "Access-Control-"
    bool handlerRan;
};

// Runs one request through the middleware around a handler that notes that it ran, and answers
// 400 with a body on "/bad" (an error answer) and nothing otherwise.
Outcome Run(const Options& options, const char* method, const char* target, const Fields& fields)
{
    // The handler writes to this local through a reference, so it may be read only after Call has
    // returned.
    bool ran = false;
    HandlerFunc handler = [&ran](ResponseWriter& writer, const Request& request) -> boost::asio::awaitable<void> {
        ran = true;
        if (request.Target() == "/bad") {
            writer.WriteHeader(400);
            writer.Write(R"({"error":"[ERROR] bad"})");
        }
        // Makes the lambda a coroutine. Without a co_return or co_await it would be a plain
        // function that ends without returning its awaitable.
        co_return;
    };
    // The middleware is built anew for each request, so no case can depend on one that ran before
    // it.
    auto answer = test_support::Call(platform::cors::NewMiddleware(options)(handler), method, target, fields);

    Outcome outcome{answer.status, answer.body, {}, {}, ran};
    for (const auto& field : answer.header) {
        const std::string name(field.name_string());
        if (boost::beast::iequals(name, "Vary")) outcome.vary.emplace_back(field.value());
        // 15 is the length of "Access-Control-". The prefix is matched ignoring case, but the name
        // is stored as it was sent, so a header spelt in another case is still collected and then
        // fails against the expected spelling.
        if (name.size() >= 15 && boost::beast::iequals(name.substr(0, 15), "Access-Control-")) {
            outcome.accessControl.emplace(name, std::string(field.value()));
        }
    }
    return outcome;
}

// A preflight answer depends on these three request headers, so a cache has to be told of all of
// them. They are expected in this order, on refused preflights too.
const Names preflightVary{"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"};
// Expected on actual requests even when they carry no Origin, because the same URL would be
// answered with other headers if one were sent.
const Names actualVary{"Origin"};
// All lower case on purpose: the last test lists this origin with capitals to show that the
// comparison ignores case, while the answer repeats the request's spelling.
const char* const otherSite = "https://pages.example.org";

struct Case {
    // Printed with each failure. All cases fail on the same lines of Check, so this text is what
    // tells them apart.
    const char* what;
    Options options;
    const char* method;
    const char* target;
    Fields fields;
    Outcome expected;
};

// Uses EXPECT rather than ASSERT, so one run reports every field that differs and goes on to the
// remaining cases.
void Check(const Case& c)
{
    const Outcome got = Run(c.options, c.method, c.target, c.fields);
    EXPECT_EQ(got.status, c.expected.status) << c.what;
    EXPECT_EQ(got.body, c.expected.body) << c.what;
    EXPECT_EQ(got.vary, c.expected.vary) << c.what;
    EXPECT_EQ(got.accessControl, c.expected.accessControl) << c.what;
    EXPECT_EQ(got.handlerRan, c.expected.handlerRan) << c.what;
}

// Covers OPTIONS requests that name a method to be asked for. The middleware answers these itself,
// and the handler must not run.
TEST(CorsMiddleware, Preflights)
{
    const Options service = ServiceOptions();
    // Builds the answer to an admitted preflight. The method is the single one asked for, in upper
    // case, and not the whole list: "put" is answered with "PUT". A null for headers means that
    // Access-Control-Allow-Headers must be absent, which differs from being present and empty.
    const auto admitted = [](const char* method, const char* headers) {
        AccessControl expected{{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Methods", method}};
        if (headers != nullptr) expected.emplace("Access-Control-Allow-Headers", headers);
        return Outcome{200, "", preflightVary, expected, false};
    };
    // A refusal is not an error status. It is still 200 with the full Vary, and only the lack of
    // every Access-Control header tells the browser no.
    const Outcome refused{200, "", preflightVary, {}, false};

    // One disallowed name refuses the whole preflight: "content-type, x-requested-with" gets no
    // headers at all, not a shortened list. Requested names are normalised before they are
    // compared and echoed, so " ,ORIGIN ,, accept " comes back as "Origin, Accept". Two field
    // lines count as one list, and an empty Origin counts as none.
    const Case cases[] = {
        {"another site's origin, POST, content-type",
         service,
         "OPTIONS",
         "/subscribe",
         {{"Origin", otherSite},
          {"Access-Control-Request-Method", "POST"},
          {"Access-Control-Request-Headers", "content-type"}},
         admitted("POST", "Content-Type")},
        {"requested method in lower case",
         service,
         "OPTIONS",
         "/subscribe",
         {{"Origin", otherSite},
          {"Access-Control-Request-Method", "put"},
          {"Access-Control-Request-Headers", "content-type"}},
         admitted("PUT", "Content-Type")},
        {"OPTIONS asked for passes whatever the list",
         Options{},
         "OPTIONS",
         "/",
         {{"Origin", otherSite}, {"Access-Control-Request-Method", "options"}},
         admitted("OPTIONS", nullptr)},
        {"method not allowed",
         service,
         "OPTIONS",
         "/subscribe",
         {{"Origin", otherSite},
          {"Access-Control-Request-Method", "DELETE"},
          {"Access-Control-Request-Headers", "content-type"}},
         refused},
        {"HEAD is not in the service's list",
         service,
         "OPTIONS",
         "/",
         {{"Origin", otherSite}, {"Access-Control-Request-Method", "HEAD"}},
         refused},
        {"header not allowed",
         service,
         "OPTIONS",
         "/subscribe",
         {{"Origin", otherSite},
          {"Access-Control-Request-Method", "POST"},
          {"Access-Control-Request-Headers", "Authorization"}},
         refused},
        {"one header of several not allowed",
         service,
         "OPTIONS",
         "/subscribe",
         {{"Origin", otherSite},
          {"Access-Control-Request-Method", "POST"},
          {"Access-Control-Request-Headers", "content-type, x-requested-with"}},
         refused},
        {"no origin",
         service,
         "OPTIONS",
         "/subscribe",
         {{"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Headers", "content-type"}},
         refused},
        {"empty origin",
         service,
         "OPTIONS",
         "/subscribe",
         {{"Origin", ""}, {"Access-Control-Request-Method", "POST"}},
         refused},
        {"names joined in the order requested",
         service,
         "OPTIONS",
         "/subscribe",
         {{"Origin", otherSite},
          {"Access-Control-Request-Method", "POST"},
          {"Access-Control-Request-Headers", "Accept,Content-Type"}},
         admitted("POST", "Accept, Content-Type")},
        {"names compared after normalising",
         service,
         "OPTIONS",
         "/",
         {{"Origin", otherSite},
          {"Access-Control-Request-Method", "PUT"},
          {"Access-Control-Request-Headers", " ,ORIGIN ,, accept "}},
         admitted("PUT", "Origin, Accept")},
        {"no request-headers header",
         service,
         "OPTIONS",
         "/subscribe",
         {{"Origin", otherSite}, {"Access-Control-Request-Method", "POST"}},
         admitted("POST", nullptr)},
        {"empty request-headers header",
         service,
         "OPTIONS",
         "/subscribe",
         {{"Origin", otherSite}, {"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Headers", ""}},
         admitted("POST", nullptr)},
        {"request-headers in two field lines",
         service,
         "OPTIONS",
         "/subscribe",
         {{"Origin", otherSite},
          {"Access-Control-Request-Method", "POST"},
          {"Access-Control-Request-Headers", "accept"},
          {"Access-Control-Request-Headers", "content-type"}},
         admitted("POST", "Accept, Content-Type")},
        {"origin null",
         service,
         "OPTIONS",
         "/subscribe_ws",
         {{"Origin", "null"}, {"Access-Control-Request-Method", "GET"}},
         admitted("GET", nullptr)},
    };
    for (const Case& c : cases) Check(c);
}

// A request is a preflight only if its method is exactly "OPTIONS" and
// Access-Control-Request-Method is not empty. Everything else here must reach the handler and get
// the shorter Vary.
TEST(CorsMiddleware, ActualRequests)
{
    const Options service = ServiceOptions();
    const Outcome admitted{200, "", actualVary, {{"Access-Control-Allow-Origin", "*"}}, true};
    // The handler runs although no Access-Control header is granted: the middleware blocks no
    // actual request, it only withholds the headers that would let a browser's script read the
    // answer.
    const Outcome plain{200, "", actualVary, {}, true};

    // DELETE is missing from the service's methods, so it gets the plain outcome even with an
    // origin that is admitted for POST. The "/bad" cases check that a handler's 400 loses neither
    // Vary nor the allowed origin.
    const Case cases[] = {
        {"OPTIONS without a requested method", service, "OPTIONS", "/", {{"Origin", otherSite}}, admitted},
        {"OPTIONS with an empty requested method",
         service,
         "OPTIONS",
         "/",
         {{"Origin", otherSite}, {"Access-Control-Request-Method", ""}},
         admitted},
        {"lower-case options is never a preflight",
         service,
         "options",
         "/",
         {{"Origin", otherSite}, {"Access-Control-Request-Method", "POST"}},
         admitted},
        {"POST with an origin",
         service,
         "POST",
         "/",
         {{"Origin", otherSite}, {"Content-Type", "application/json"}},
         admitted},
        {"POST without an origin", service, "POST", "/", {{"Content-Type", "application/json"}}, plain},
        {"POST with an empty origin", service, "POST", "/", {{"Origin", ""}}, plain},
        {"origin null", service, "PUT", "/", {{"Origin", "null"}}, admitted},
        {"GET with an origin", service, "GET", "/subscribe_ws", {{"Origin", otherSite}}, admitted},
        {"method not allowed still reaches the handler",
         service,
         "DELETE",
         "/subscribe",
         {{"Origin", otherSite}},
         plain},
        {"error answer keeps the headers",
         service,
         "POST",
         "/bad",
         {{"Origin", otherSite}},
         {400, R"({"error":"[ERROR] bad"})", actualVary, {{"Access-Control-Allow-Origin", "*"}}, true}},
        {"error answer without an origin",
         service,
         "POST",
         "/bad",
         {},
         {400, R"({"error":"[ERROR] bad"})", actualVary, {}, true}},
    };
    for (const Case& c : cases) Check(c);
}

// Every Options object starts from the defaults and changes one concern, except extras, which sets
// three that show up in different headers.
TEST(CorsMiddleware, SettingsBeyondTheServiceDefaults)
{
    Options defaults;
    Options listed;
    // The port is part of the match: a request from port 8080 is admitted and one from 8081 is
    // not.
    listed.AllowedOrigins = {"https://Pages.Example.org", "http://localhost:8080"};
    Options credentials;
    // Browsers reject "*" on requests with credentials, so the answer has to name the origin
    // itself.
    credentials.AllowCredentials = true;
    Options extras;
    // Expected as "600", and only on a preflight. The actual request under the same settings must
    // not carry it, just as the preflight must not carry the exposed headers.
    extras.MaxAge = 600;
    extras.ExposedHeaders = {"x-trace-id", "content-length"};
    // Replaces the default list instead of adding to it, so content-type, which the service's
    // settings admit, is refused here.
    extras.AllowedHeaders = {"authorization"};
    Options passthrough;
    passthrough.OptionsPassthrough = true;

    // Names no request headers, so the cases that share it expect no Access-Control-Allow-Headers.
    const Fields preflightPost{{"Origin", otherSite}, {"Access-Control-Request-Method", "POST"}};
    // The passthrough case asks for "/bad" because that answer can come only from the handler: 400
    // with a body, next to the headers of an admitted preflight.
    const Case cases[] = {
        {"default methods admit POST",
         defaults,
         "OPTIONS",
         "/",
         preflightPost,
         {200,
          "",
          preflightVary,
          {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Methods", "POST"}},
          false}},
        {"default methods refuse PUT",
         defaults,
         "OPTIONS",
         "/",
         {{"Origin", otherSite}, {"Access-Control-Request-Method", "PUT"}},
         {200, "", preflightVary, {}, false}},
        {"listed origin matches ignoring case and is echoed",
         listed,
         "OPTIONS",
         "/",
         preflightPost,
         {200,
          "",
          preflightVary,
          {{"Access-Control-Allow-Origin", otherSite}, {"Access-Control-Allow-Methods", "POST"}},
          false}},
        {"listed origin on an actual request",
         listed,
         "POST",
         "/",
         {{"Origin", "HTTP://LOCALHOST:8080"}},
         {200, "", actualVary, {{"Access-Control-Allow-Origin", "HTTP://LOCALHOST:8080"}}, true}},
        {"origin not listed",
         listed,
         "OPTIONS",
         "/",
         {{"Origin", "https://elsewhere.example.org"}, {"Access-Control-Request-Method", "POST"}},
         {200, "", preflightVary, {}, false}},
        {"origin not listed on an actual request",
         listed,
         "POST",
         "/",
         {{"Origin", "http://localhost:8081"}},
         {200, "", actualVary, {}, true}},
        {"credentials echo the origin in place of *",
         credentials,
         "OPTIONS",
         "/",
         preflightPost,
         {200,
          "",
          preflightVary,
          {{"Access-Control-Allow-Origin", otherSite},
           {"Access-Control-Allow-Methods", "POST"},
           {"Access-Control-Allow-Credentials", "true"}},
          false}},
        {"credentials on an actual request",
         credentials,
         "GET",
         "/",
         {{"Origin", otherSite}},
         {200,
          "",
          actualVary,
          {{"Access-Control-Allow-Origin", otherSite}, {"Access-Control-Allow-Credentials", "true"}},
          true}},
        {"max age and own allowed headers",
         extras,
         "OPTIONS",
         "/",
         {{"Origin", otherSite},
          {"Access-Control-Request-Method", "GET"},
          {"Access-Control-Request-Headers", "AUTHORIZATION"}},
         {200,
          "",
          preflightVary,
          {{"Access-Control-Allow-Origin", "*"},
           {"Access-Control-Allow-Methods", "GET"},
           {"Access-Control-Allow-Headers", "Authorization"},
           {"Access-Control-Max-Age", "600"}},
          false}},
        {"own allowed headers replace the defaults",
         extras,
         "OPTIONS",
         "/",
         {{"Origin", otherSite},
          {"Access-Control-Request-Method", "GET"},
          {"Access-Control-Request-Headers", "content-type"}},
         {200, "", preflightVary, {}, false}},
        {"exposed headers on an actual request",
         extras,
         "GET",
         "/",
         {{"Origin", otherSite}},
         {200,
          "",
          actualVary,
          {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Expose-Headers", "X-Trace-Id, Content-Length"}},
          true}},
        {"passthrough runs the handler after the preflight headers",
         passthrough,
         "OPTIONS",
         "/bad",
         preflightPost,
         {400,
          R"({"error":"[ERROR] bad"})",
          preflightVary,
          {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Methods", "POST"}},
          true}},
    };
    for (const Case& c : cases) Check(c);
}

} // namespace
