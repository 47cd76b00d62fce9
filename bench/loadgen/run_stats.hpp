#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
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
    LatencyHistogram latency; // deliveries of the statuses sent within the window, whenever they arrive
    std::uint64_t windowDeliveries = 0;
    std::uint64_t reordered = 0;         // a status older than one already received, or received twice
    std::uint64_t classicOutOfOrder = 0; // of them, classic pushes: these may overtake each other
    std::uint64_t gaps = 0;              // statuses skipped between two received ones
    std::uint64_t stale = 0;             // messages of another run (the payload a joining subscriber gets)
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

// The order in which one subscriber received this run's statuses, as a hash that any other subscriber
// seeing the same statuses in the same order reproduces: h = h * B + mix(status), over the statuses in
// arrival order. Constant size; the whole sequence is kept only where asked (a reference to compare
// segments against).
class TotalOrder {
public:
    explicit TotalOrder(bool keepSequence = false) : keepSequence_(keepSequence) {}

    void Received(const StatusStamp& stamp);

    std::uint64_t Count() const { return count_; }
    std::uint64_t Hash() const { return hash_; }
    std::optional<std::uint64_t> First() const { return count_ > 0 ? std::optional(first_) : std::nullopt; }
    bool KeepsSequence() const { return keepSequence_; }
    const std::vector<std::uint64_t>& Sequence() const { return sequence_; } // packed statuses

    // One status as a number: producer and sequence number.
    static std::uint64_t Pack(const StatusStamp& stamp) { return (std::uint64_t{stamp.producer} << 40) | stamp.seq; }
    static std::uint64_t Mix(std::uint64_t packed);
    static constexpr std::uint64_t base = 0x9e3779b97f4a7c15ull;

private:
    bool keepSequence_;
    std::uint64_t count_ = 0;
    std::uint64_t hash_ = 0;
    std::uint64_t first_ = 0;
    std::vector<std::uint64_t> sequence_;
};

// What total orders come to: the subscribers connected throughout must all hold the same order (the
// server's dispatch order), and every subscriber that joined or left on the way must hold one unbroken
// stretch of it.
struct TotalOrderReport {
    std::uint64_t checked = 0; // subscribers connected throughout, compared
    std::uint64_t differs = 0; // of them, those whose order is not the one most of them hold
    std::uint64_t referenceLength = 0;
    bool haveReference = false;      // a kept sequence holds the majority's order
    std::uint64_t visitsChecked = 0; // visits of subscribers that came and went, with anything received
    std::uint64_t visitsBroken = 0;  // of them, those whose statuses are not one stretch of the order
};

struct OrderVisit {
    std::uint64_t first = 0; // packed
    std::uint64_t count = 0;
    std::uint64_t hash = 0;
};

TotalOrderReport CheckTotalOrders(const std::vector<const TotalOrder*>& throughout,
                                  const std::vector<OrderVisit>& visits);

} // namespace loadgen
