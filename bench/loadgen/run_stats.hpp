#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "latency_histogram.hpp"
#include "status_message.hpp"

namespace loadgen {

// When latencies and deliveries count, and which statuses belong to this run. Set before the
// producers start and not changed afterwards.
struct RunWindow {
    std::uint64_t run = 0;
    std::uint32_t producers = 0;
    std::atomic<std::int64_t> startNs{INT64_MAX};
    std::atomic<std::int64_t> endNs{INT64_MAX};

    bool Contains(std::int64_t ns) const
    {
        return ns >= startNs.load(std::memory_order_relaxed) && ns < endNs.load(std::memory_order_relaxed);
    }
};

// Receipt figures of the subscribers run by one thread. Only that thread writes; delivered is also
// read by the main thread while the run goes on.
struct ReceiptStats {
    LatencyHistogram latency; // deliveries received within the window
    std::uint64_t windowDeliveries = 0;
    std::uint64_t reordered = 0; // a status older than one already received, or received twice
    std::uint64_t gaps = 0;      // statuses skipped between two received ones
    std::uint64_t stale = 0;     // messages of another run (the payload a joining subscriber gets)
    std::uint64_t malformed = 0;
    std::uint64_t disconnects = 0; // connections that ended before the run did
    std::atomic<std::uint64_t> delivered{0};

    void Merge(const ReceiptStats& other);
};

// Checks that one subscriber receives each producer's statuses once and in order.
class OrderCheck {
public:
    explicit OrderCheck(std::uint32_t producers) : expected_(producers, 0) {}

    // Records one received message.
    void Received(const StatusStamp& stamp, std::int64_t receivedNs, const RunWindow& window, ReceiptStats& stats);
    // Statuses that were accepted but never arrived, given how many each producer had accepted.
    std::uint64_t Missing(const std::vector<std::uint64_t>& accepted) const;

private:
    std::vector<std::uint64_t> expected_; // next sequence number per producer
};

} // namespace loadgen
