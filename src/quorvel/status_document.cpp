/*
 * Finds one member of a parsed document by binary search and returns its value re-encoded as
 * canonical JSON, or a kind saying why there is none.
 */
#include "quorvel/status_document.hpp"

#include <algorithm>
#include <new>
#include <string_view>

#include <fmt/format.h>

#include "platform/json/writer.hpp"

namespace quorvel {

platform::Result<DecodedStatus> DecodeStatusDocument(const platform::json::Value& document)
{
    // The default kind is Missing, so null is no error.
    if (document.IsNull()) return DecodedStatus{};
    if (!document.IsObject()) {
        return platform::Error::New(fmt::format("cannot decode {} into a status document", document.KindName()));
    }

    // Members are sorted by key and repeated keys already resolved to their last value.
    const auto& members = document.AsObject();
    auto found = std::lower_bound(members.begin(), members.end(), std::string_view("MivoStatus"),
                                  [](const platform::json::Member& m, std::string_view key) { return m.first < key; });
    // The search stops at the first key not below the one sought: {"A":1,"Z":2} yields "Z", hence
    // the equality test.
    if (found == members.end() || found->first != "MivoStatus") return DecodedStatus{};
    // A result, not an error: {"MivoStatus":3} gives NotObject with an empty payload.
    if (!found->second.IsObject()) return DecodedStatus{DecodedStatus::Kind::NotObject, {}};
    try {
        return DecodedStatus{DecodedStatus::Kind::Object, platform::json::Canonical(found->second)};
    } catch (const std::bad_alloc&) {
        return platform::Error::New("out of memory");
    }
}

} // namespace quorvel
