/*
 * Counts nanosecond values in buckets whose width doubles with each power of two, and reads
 * quantiles back from the counts. Add finds the bucket through BucketOf; Quantile walks the
 * buckets upwards and turns one back into a value through UpperBoundOf, so those two must stay
 * matched.
 */
#include "latency_histogram.hpp"

#include <algorithm>
#include <bit>

namespace loadgen {

int LatencyHistogram::BucketOf(std::uint64_t value)
{
    if (value < (1u << subBits)) return static_cast<int>(value);
    // 1000 has 10 bits, so the exponent is 3, the mantissa 125 & 63 = 61 and the bucket 4 * 64 +
    // 61 = 317.
    int exponent = std::bit_width(value) - 1 - subBits; // >= 0
    auto mantissa = static_cast<int>((value >> exponent) & ((1u << subBits) - 1));
    return std::min(((exponent + 1) << subBits) + mantissa, bucketCount - 1);
}

std::uint64_t LatencyHistogram::UpperBoundOf(int bucket)
{
    if (bucket < (1 << subBits)) return static_cast<std::uint64_t>(bucket);
    int exponent = (bucket >> subBits) - 1;
    std::uint64_t mantissa = (1u << subBits) | static_cast<std::uint64_t>(bucket & ((1 << subBits) - 1));
    // The largest value the bucket holds: 317 gives (126 << 3) - 1 = 1007.
    return ((mantissa + 1) << exponent) - 1;
}

void LatencyHistogram::Add(std::int64_t ns)
{
    std::uint64_t value = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
    ++buckets_[static_cast<std::size_t>(BucketOf(value))];
    ++count_;
    max_ = std::max(max_, static_cast<std::int64_t>(value));
}

void LatencyHistogram::Merge(const LatencyHistogram& other)
{
    for (std::size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
    count_ += other.count_;
    max_ = std::max(max_, other.max_);
}

std::int64_t LatencyHistogram::Quantile(double q) const
{
    if (count_ == 0) return 0;
    // The rank counts from zero: q 0.5 over 10 values gives 5, the sixth smallest.
    auto rank = static_cast<std::uint64_t>(q * static_cast<double>(count_));
    if (rank >= count_) rank = count_ - 1;
    std::uint64_t seen = 0;
    for (int bucket = 0; bucket < bucketCount; ++bucket) {
        seen += buckets_[static_cast<std::size_t>(bucket)];
        if (seen > rank) return std::min(static_cast<std::int64_t>(UpperBoundOf(bucket)), max_);
    }
    return max_;
}

} // namespace loadgen
