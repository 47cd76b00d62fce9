#pragma once

#include <string>

#include "platform/http/request.hpp"

namespace quorvel {

// Marks that keep a status from crossing a relay twice. Every push carries a Via header naming the
// relays the status crossed and, last, this one (a pseudonym made at start); intake refuses a status
// whose marks already name this relay. Relays registered with each other, a relay registered with
// itself under any name and a redirect back into it therefore end after at most one extra hop, while
// chains of relays keep working.
class StatusMarks {
public:
    explicit StatusMarks(std::string pseudonym);

    // More relays than this on one status's way is taken for a loop as well.
    static constexpr std::size_t maxRelays = 32;

    struct Verdict {
        bool loop = false;
        std::string reason;  // why it is a loop
        std::string pushVia; // otherwise: the Via value that pushes of this status carry
    };
    Verdict Examine(const platform::http::RequestHeader& header) const;

    // The Via value of pushes of a status that came in without marks.
    const std::string& OwnMark() const { return ownMark_; }
    const std::string& Pseudonym() const { return pseudonym_; }

private:
    std::string pseudonym_;
    std::string ownMark_;
};

} // namespace quorvel
