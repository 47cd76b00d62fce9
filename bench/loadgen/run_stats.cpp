/*
 * Judges what the subscribers received: latency, losses and order. OrderCheck follows the sequence
 * numbers of each producer, while TotalOrder condenses the order across all producers into a count
 * and a rolling hash. CheckTotalOrders then compares those hashes between subscribers, and checks
 * shorter visits against one full sequence. All hash arithmetic wraps modulo 2^64, and its results
 * hold only while both sides use the same Mix and base.
 */
#include "run_stats.hpp"

#include <map>
#include <unordered_map>
#include <utility>

namespace loadgen {

void ReceiptStats::Merge(const ReceiptStats& other)
{
    latency.Merge(other.latency);
    windowDeliveries += other.windowDeliveries;
    reordered += other.reordered;
    classicOutOfOrder += other.classicOutOfOrder;
    gaps += other.gaps;
    stale += other.stale;
    malformed += other.malformed;
    disconnects += other.disconnects;
    delivered.fetch_add(other.delivered.load());
}

void OrderCheck::Received(const StatusStamp& stamp, std::int64_t receivedNs, const RunWindow& window,
                          ReceiptStats& stats)
{
    // Tested first, because the producer number is used as an index below and a foreign run must
    // not move the expected numbers.
    if (stamp.run != window.run || stamp.producer >= expected_.size()) {
        ++stats.stale;
        return;
    }
    // A load and a store instead of an atomic add: enough for one writing thread with others
    // reading, but two writers on the same stats would lose counts.
    stats.delivered.store(stats.delivered.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (window.Contains(receivedNs)) ++stats.windowDeliveries;
    // Latency by send time: a status held up past the window's end still counts, when it arrives.
    if (window.Contains(stamp.sentNs)) stats.latency.Add(receivedNs - stamp.sentNs);
    std::uint64_t& next = expected_[stamp.producer];
    // A late or repeated status leaves next alone, and a gap already counted stays. With 5
    // expected, 7 adds 2 to gaps and makes next 8; a 5 arriving afterwards counts as reordered.
    if (stamp.seq < next) {
        ++stats.reordered;
        return;
    }
    stats.gaps += stamp.seq - next;
    next = stamp.seq + 1;
}

// Finds only what is lacking at the end, since expected_ is one past the highest number seen: 10
// accepted with 8 expected next gives 2. Losses before that are in gaps. The comparison also keeps
// the unsigned difference from wrapping.
std::uint64_t OrderCheck::Missing(const std::vector<std::uint64_t>& accepted) const
{
    std::uint64_t missing = 0;
    for (std::size_t p = 0; p < expected_.size() && p < accepted.size(); ++p) {
        if (accepted[p] > expected_[p]) missing += accepted[p] - expected_[p];
    }
    return missing;
}

std::uint64_t TotalOrder::Mix(std::uint64_t packed)
{
    // splitmix64's finaliser: neighbouring statuses give unrelated numbers.
    packed += 0x9e3779b97f4a7c15ull;
    // Each step can be undone, so different packed values never mix to the same number, and the
    // constant added first keeps a packed 0 from becoming 0.
    packed = (packed ^ (packed >> 30)) * 0xbf58476d1ce4e5b9ull;
    packed = (packed ^ (packed >> 27)) * 0x94d049bb133111ebull;
    return packed ^ (packed >> 31);
}

void TotalOrder::Received(const StatusStamp& stamp)
{
    const std::uint64_t packed = Pack(stamp);
    if (count_ == 0) first_ = packed;
    ++count_;
    // Multiplying before adding makes the hash depend on order, not just on content.
    // CheckTotalOrders repeats this very step for its prefixes, so the two must change together.
    hash_ = hash_ * base + Mix(packed);
    if (keepSequence_) sequence_.push_back(packed);
}

namespace {

// Squares value for each bit of the exponent: for 5, binary 101, it multiplies value^1 by value^4.
std::uint64_t Power(std::uint64_t value, std::uint64_t exponent)
{
    std::uint64_t result = 1;
    while (exponent > 0) {
        if (exponent & 1) result *= value;
        value *= value;
        exponent >>= 1;
    }
    return result;
}

} // namespace

TotalOrderReport CheckTotalOrders(const std::vector<const TotalOrder*>& throughout,
                                  const std::vector<OrderVisit>& visits)
{
    TotalOrderReport report;
    report.checked = throughout.size();
    if (throughout.empty()) return report;

    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> holders; // (count, hash) -> subscribers
    for (const TotalOrder* order : throughout) ++holders[{order->Count(), order->Hash()}];
    auto majority = holders.begin();
    for (auto it = holders.begin(); it != holders.end(); ++it) {
        // On a tie the smaller (count, hash) pair stays the majority. With groups of 8, 1 and 1
        // subscribers, differs becomes 2.
        if (it->second > majority->second) majority = it;
    }
    report.differs = report.checked - majority->second;

    const TotalOrder* reference = nullptr;
    for (const TotalOrder* order : throughout) {
        const bool holdsMajority = order->Count() == majority->first.first && order->Hash() == majority->first.second;
        // A kept sequence outside the majority would make sound visits look broken, so without a
        // fitting one the visits are not checked.
        if (order->KeepsSequence() && holdsMajority) {
            reference = order;
            break;
        }
    }
    if (reference == nullptr) return report;
    report.haveReference = true;

    // Prefix hashes of the reference: the hash of any stretch follows from two of them.
    const std::vector<std::uint64_t>& sequence = reference->Sequence();
    report.referenceLength = sequence.size();
    std::vector<std::uint64_t> prefix(sequence.size() + 1, 0);
    std::unordered_map<std::uint64_t, std::size_t> position;
    position.reserve(sequence.size());
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        prefix[i + 1] = prefix[i] * TotalOrder::base + TotalOrder::Mix(sequence[i]);
        position.emplace(sequence[i], i);
    }
    for (const OrderVisit& visit : visits) {
        if (visit.count == 0) continue;
        ++report.visitsChecked;
        auto found = position.find(visit.first);
        // Broken as well when the visit's first status is not in the reference, or when the visit
        // runs past its end; the latter test also keeps the prefix index in range.
        if (found == position.end() || found->second + visit.count > sequence.size()) {
            ++report.visitsBroken;
            continue;
        }
        const std::size_t start = found->second;
        // For a sequence a b c d and a visit of b c, start is 1 and count 2: prefix[3] is a*base^2
        // + b*base + c in mixed values, and taking away prefix[1] * base^2 leaves b*base + c, the
        // hash of the visit alone.
        const std::uint64_t stretch =
            prefix[start + visit.count] - prefix[start] * Power(TotalOrder::base, visit.count);
        if (stretch != visit.hash) ++report.visitsBroken;
    }
    return report;
}

} // namespace loadgen
