/*
 * Decides from the Via fields of an incoming status whether it may travel on, and builds the value
 * its pushes will carry. Nothing is kept between calls.
 */
#include "quorvel/status_marks.hpp"

#include <vector>

#include "platform/http/via.hpp"

namespace quorvel {

StatusMarks::StatusMarks(std::string pseudonym) : pseudonym_(std::move(pseudonym)), ownMark_("1.1 " + pseudonym_) {}

StatusMarks::Verdict StatusMarks::Examine(const platform::http::RequestHeader& header) const
{
    Verdict verdict;
    std::vector<std::string_view> values;
    auto [begin, end] = header.equal_range(boost::beast::http::field::via);
    // Via may be repeated, so every field counts, in header order.
    for (auto field = begin; field != end; ++field) values.push_back(field->value());
    if (values.empty()) {
        verdict.pushVia = ownMark_;
        return verdict;
    }
    platform::http::ViaList marks = platform::http::ParseVia(values);
    if (platform::http::ViaNames(marks.entries, pseudonym_)) {
        verdict.loop = true;
        verdict.reason = "status has already crossed this relay";
        return verdict;
    }
    // This relay still adds its own mark: 31 entries pass and leave as 32, while 32 are refused.
    if (marks.truncated || marks.entries.size() >= maxRelays) {
        verdict.loop = true;
        verdict.reason = "status has crossed too many relays";
        return verdict;
    }
    std::string carried = platform::http::RenderVia(marks.entries);
    // With "1.1 a" carried and pseudonym b, pushes get "1.1 a, 1.1 b".
    verdict.pushVia = carried.empty() ? ownMark_ : carried + ", " + ownMark_;
    return verdict;
}

} // namespace quorvel
