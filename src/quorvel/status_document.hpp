#pragma once

#include <string>

#include "platform/error.hpp"
#include "platform/json/value.hpp"

namespace quorvel {

// What a status document holds under "MivoStatus", as the dispatch loop needs it.
struct DecodedStatus {
    enum class Kind { Object, Missing, NotObject };
    Kind kind = Kind::Missing;
    std::string payloadJson; // for Kind::Object: the payload's canonical JSON (see StatusPayload)
};

// Reads a decoded status document (a JSON object, or null, which holds nothing; decoded with
// MemberOrder::Canonical). Errors: a top level of another kind; memory running out.
platform::Result<DecodedStatus> DecodeStatusDocument(const platform::json::Value& document);

} // namespace quorvel
