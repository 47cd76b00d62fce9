/*
 * Turns the text of a status document into a shared payload by parsing all of it, picking out one
 * member and encoding that again in canonical form. Only text that fails to parse or a wrong top
 * level is an error; an absent or non-object member is a normal result without payload.
 */
#include "quorvel/status_document.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/json/parse.hpp"
#include "platform/json/writer.hpp"

namespace quorvel {
platform::Result<DecodedStatus> DecodeStatusDocument(std::string_view body, std::string pushVia, std::uint64_t sequence)
{
    auto document = platform::json::Parse(body, platform::json::MemberOrder::Canonical);
    if (!document) return document.error();
    if (document->IsNull()) return DecodedStatus{};
    if (!document->IsObject()) {
        return platform::Error::New(fmt::format("cannot decode {} into a status document", document->KindName()));
    }

    // Members are sorted by key and repeated keys already resolved to their last value.
    const auto& members = document->AsObject();
    // The binary search needs the canonical order requested from Parse. It yields the first key
    // not less than the one sought, so equality still has to be checked.
    auto found = std::lower_bound(members.begin(), members.end(), std::string_view("MivoStatus"),
                                  [](const platform::json::Member& m, std::string_view key) { return m.first < key; });
    if (found == members.end() || found->first != "MivoStatus") return DecodedStatus{};
    if (!found->second.IsObject()) return DecodedStatus{DecodedStatus::Kind::NotObject, nullptr};
    return DecodedStatus{DecodedStatus::Kind::Object,
                         std::make_shared<const StatusPayload>(platform::json::Canonical(found->second),
                                                               std::move(pushVia), sequence)};
}

} // namespace quorvel
