/*
 * Finds the bearer token a request brings and hides such tokens in targets meant for records. Both
 * public functions walk the query with ForEachParameter and recognise the key with
 * IsTokenParameter, so a spelling that is accepted as a token is also one that gets hidden. Change
 * the two uses together. An Authorization header decides alone: once there is one, the query is
 * not looked at.
 */
#include "quorvel/auth/presented_token.hpp"

#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>

namespace quorvel::auth {

namespace {

constexpr std::string_view queryParameter = "access_token";

// Gives -1 for a character that is no hex digit; PercentDecoded must test for it before it
// combines two digits.
int HexValue(char ch)
{
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Percent escapes decoded; "+" stays "+", as a bearer token may hold it. A broken escape gives an
// empty text, which no token equals.
std::string PercentDecoded(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // An escape needs two characters after the percent sign. In "ab%4" i is 2 and i + 2 equals
        // the size 4, so the text is refused before text[i + 2] would be read past the end.
        if (i + 2 >= text.size()) return {};
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return {};
        // For "%2B" high is 2 and low is 11, giving 43, which is "+".
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

// The key as a client may escape it, too.
bool IsTokenParameter(std::string_view key) { return key == queryParameter || PercentDecoded(key) == queryParameter; }

// Only text is folded to lower case, so prefix must be given in lower case or it can never match.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char ch = text[i];
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (ch != prefix[i]) return false;
    }
    return true;
}

// Calls each(key, value, valueStart) for every parameter of the target's query, as written.
template <class Each>
void ForEachParameter(std::string_view target, Each each)
{
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) return;
    std::size_t at = question + 1;
    // With "<=" an empty query or a closing "&" still yields one last, empty parameter; find and
    // substr accept a position equal to the size. After the last parameter at becomes size + 1,
    // which ends the loop.
    while (at <= target.size()) {
        std::size_t end = target.find('&', at);
        if (end == std::string_view::npos) end = target.size();
        const std::string_view parameter = target.substr(at, end - at);
        const std::size_t equals = parameter.find('=');
        // A parameter without "=" has no value, which npos as valueStart tells the callee.
        // Otherwise the start counts from the beginning of the target: in "/s?access_token=abc" at
        // is 3 and equals is 12, so the value starts at 16.
        if (equals == std::string_view::npos) each(parameter, std::string_view(), std::string_view::npos);
        else each(parameter.substr(0, equals), parameter.substr(equals + 1), at + equals + 1);
        at = end + 1;
    }
}

} // namespace

PresentedToken PresentedTokenOf(const platform::http::Request& request, bool queryCounts)
{
    PresentedToken presented;
    const auto& header = request.Header();
    if (auto field = header.find(boost::beast::http::field::authorization); field != header.end()) {
        presented.given = true;
        std::string_view value = field->value();
        // Here given is true while token stays empty, which lets the caller tell a header of
        // another scheme from no header at all.
        if (!StartsWithIgnoringCase(value, "bearer ")) return presented;
        value.remove_prefix(7);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        presented.token = std::string(value);
        return presented;
    }
    if (!queryCounts) return presented;
    bool found = false;
    ForEachParameter(request.Target(), [&](std::string_view key, std::string_view value, std::size_t) {
        // The first token parameter settles it, even when its value is empty or holds a broken
        // escape; later ones are ignored.
        if (found || !IsTokenParameter(key)) return;
        found = true;
        presented.given = true;
        presented.token = PercentDecoded(value);
    });
    return presented;
}

std::string TargetForRecords(std::string_view target)
{
    std::string shown(target);
    // From the end, so that earlier positions stay valid.
    std::vector<std::pair<std::size_t, std::size_t>> values;
    ForEachParameter(target, [&](std::string_view key, std::string_view value, std::size_t valueStart) {
        // An empty value, as in "access_token=", is kept too, and the replacement is then inserted
        // after the "=".
        if (IsTokenParameter(key) && valueStart != std::string_view::npos)
            values.emplace_back(valueStart, value.size());
    });
    for (auto it = values.rbegin(); it != values.rend(); ++it) shown.replace(it->first, it->second, "[hidden]");
    return shown;
}

} // namespace quorvel::auth
