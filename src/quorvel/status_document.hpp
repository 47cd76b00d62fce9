#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.hpp"
#include "quorvel/status_payload.hpp"

namespace quorvel {

// What a status document holds under "MivoStatus".
struct DecodedStatus {
    enum class Kind { Object, Missing, NotObject };
    Kind kind = Kind::Missing;
    SharedStatusPayload payload; // set for Kind::Object
};

// Decodes a status document (a JSON object, or null, which holds nothing). Errors: a top level of
// another kind, a number beyond the 64-bit floating-point range, or text that is not JSON. The payload
// takes pushVia and sequence along (see StatusPayload).
platform::Result<DecodedStatus> DecodeStatusDocument(std::string_view body, std::string pushVia = {},
                                                     std::uint64_t sequence = 0);

} // namespace quorvel
