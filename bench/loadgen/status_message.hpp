#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace loadgen {

// What every status carries so that a receiver can check order and measure latency.
struct StatusStamp {
    std::uint64_t run = 0;      // tells this run's statuses from a payload left by an earlier one
    std::uint32_t producer = 0; // sequence numbers count per producer
    std::uint64_t seq = 0;
    std::int64_t sentNs = 0; // NowNs() just before the request went out
};

// The status object as a subscriber receives it: canonical JSON (keys sorted, compact) and a line feed,
// padded with a text member to about payloadSize bytes. The stamp's keys sort before the padding,
// so a receiver finds them in the first bytes.
std::string DeliveredForm(const StatusStamp& stamp, std::size_t payloadSize);

// The request body that carries the delivered form to the relay: {"MivoStatus":<object>}.
std::string RelayBody(const StatusStamp& stamp, std::size_t payloadSize);

// Reads the stamp from the first bytes of a received message (either form above).
std::optional<StatusStamp> ReadStamp(std::string_view message);

// Bytes of a message that ReadStamp needs to see.
inline constexpr std::size_t stampPrefixSize = 112;

} // namespace loadgen
