#include "run_stats.hpp"

namespace loadgen {

void ReceiptStats::Merge(const ReceiptStats& other)
{
    latency.Merge(other.latency);
    windowDeliveries += other.windowDeliveries;
    reordered += other.reordered;
    gaps += other.gaps;
    stale += other.stale;
    malformed += other.malformed;
    disconnects += other.disconnects;
    delivered.fetch_add(other.delivered.load());
}

void OrderCheck::Received(const StatusStamp& stamp, std::int64_t receivedNs, const RunWindow& window,
                          ReceiptStats& stats)
{
    if (stamp.run != window.run || stamp.producer >= expected_.size()) {
        ++stats.stale;
        return;
    }
    stats.delivered.store(stats.delivered.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (window.Contains(receivedNs)) {
        ++stats.windowDeliveries;
        stats.latency.Add(receivedNs - stamp.sentNs);
    }
    std::uint64_t& next = expected_[stamp.producer];
    if (stamp.seq < next) {
        ++stats.reordered;
        return;
    }
    stats.gaps += stamp.seq - next;
    next = stamp.seq + 1;
}

std::uint64_t OrderCheck::Missing(const std::vector<std::uint64_t>& accepted) const
{
    std::uint64_t missing = 0;
    for (std::size_t p = 0; p < expected_.size() && p < accepted.size(); ++p) {
        if (accepted[p] > expected_[p]) missing += accepted[p] - expected_[p];
    }
    return missing;
}

} // namespace loadgen
