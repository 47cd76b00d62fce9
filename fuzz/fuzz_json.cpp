// The JSON syntax check and the decoder on arbitrary bytes.
//
// Checks: the check and the decoder agree (text the decoder accepts is valid; valid text decodes,
// except a number beyond the double range); both member orders accept the same texts and fail
// alike; decoded strings and keys are valid UTF-8, numbers finite, canonical objects strictly
// sorted, nesting within the limit; copies of a decoded value compare equal.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/json/parse.hpp"
#include "platform/unicode/utf8.hpp"

namespace {

using platform::json::MemberOrder;
using platform::json::Value;

bool IsOutOfRangeError(const std::string& text)
{
    const std::string_view suffix = " out of range";
    return text.rfind("number ", 0) == 0 && text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::size_t Depth(const Value& root)
{
    std::size_t deepest = 0;
    std::vector<std::pair<const Value*, std::size_t>> pending{{&root, 0}};
    while (!pending.empty()) {
        auto [value, depth] = pending.back();
        pending.pop_back();
        if (value->IsArray()) {
            ++depth;
            for (const auto& element : value->AsArray()) pending.emplace_back(&element, depth);
        } else if (value->IsObject()) {
            ++depth;
            for (const auto& member : value->AsObject()) pending.emplace_back(&member.second, depth);
        }
        deepest = std::max(deepest, depth);
    }
    return deepest;
}

void CheckDecoded(const Value& root, bool canonical, std::string_view text)
{
    fuzz::ForEachValue(root, [&](const Value& value) {
        if (value.IsString()) {
            FUZZ_CHECK(platform::unicode::IsValidUtf8(value.AsString()), "string not UTF-8 in %.*s",
                       static_cast<int>(fuzz::Excerpt(text).size()), fuzz::Excerpt(text).data());
        } else if (value.IsNumber() && !value.IsInteger()) {
            FUZZ_CHECK(std::isfinite(value.AsNumber()), "non-finite number decoded");
        } else if (value.IsObject()) {
            const auto& members = value.AsObject();
            for (std::size_t i = 0; i < members.size(); ++i) {
                FUZZ_CHECK(platform::unicode::IsValidUtf8(members[i].first), "key not UTF-8");
                if (canonical && i > 0) {
                    FUZZ_CHECK(members[i - 1].first < members[i].first, "canonical object not strictly sorted");
                }
            }
        }
    });
    FUZZ_CHECK(Depth(root) <= platform::json::kMaxDepth, "nesting deeper than the limit was decoded");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const bool valid = platform::json::IsValidJson(text);
    auto canonical = platform::json::Parse(text, MemberOrder::Canonical);
    auto asWritten = platform::json::Parse(text, MemberOrder::AsWritten);

    FUZZ_CHECK(canonical.ok() == asWritten.ok(), "member orders disagree: %s / %s", canonical.error().Text().c_str(),
               asWritten.error().Text().c_str());
    if (!canonical.ok()) {
        FUZZ_CHECK(canonical.error().Text() == asWritten.error().Text(), "different errors: %s / %s",
                   canonical.error().Text().c_str(), asWritten.error().Text().c_str());
        FUZZ_CHECK(!canonical.error().Text().empty(), "empty error text");
        // Valid text fails to decode only for a number the double range cannot hold.
        FUZZ_CHECK(!valid || IsOutOfRangeError(canonical.error().Text()), "valid JSON did not decode: %s",
                   canonical.error().Text().c_str());
        return 0;
    }
    FUZZ_CHECK(valid, "decoded text that the syntax check refuses");

    CheckDecoded(*canonical, true, text);
    CheckDecoded(*asWritten, false, text);

    // Copy, compare and free work level by level; a copy must equal its source.
    const Value copy = *asWritten;
    FUZZ_CHECK(copy == *asWritten, "copy differs from its source");
    return 0;
}
