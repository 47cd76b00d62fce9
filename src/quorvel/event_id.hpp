#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Which status an event stream event carries: the run of the dispatch loop that numbered it and its
// place among the statuses of that run. Written as "<run>-<sequence>", the run in 16 lower-case hex
// digits, the sequence in decimal ("5f0c9e2ab3d47716-42"). The run is drawn at random, not read from a
// clock: a unit that boots without a battery clock may start with its clock behind the last run's, and
// ids from the clock would then tell a returning client that it already has the new run's statuses.
struct EventId {
    std::uint64_t run = 0;      // 0: not numbered (a status made outside the dispatch loop)
    std::uint64_t sequence = 0; // from 1 within a run
    bool operator==(const EventId&) const = default;
};

// A run's number: random and never 0. Blocks only while the kernel's random source is not yet set up,
// early at boot.
std::uint64_t DrawRun();

std::string EventIdText(EventId id);

// The status a reconnecting event stream client says it has seen last (Last-Event-ID); none unless the
// value has the form EventIdText writes (an id of the relay before runs were numbered, a number, is none).
std::optional<EventId> ParseLastEventId(std::string_view value);

// Whether a client that has seen `lastSeen` has `status` already: only when both are of the same run
// and the status is not newer. A client without an id, or with one of another run, has nothing of this one.
bool PeerHas(const std::optional<EventId>& lastSeen, EventId status);

} // namespace quorvel
