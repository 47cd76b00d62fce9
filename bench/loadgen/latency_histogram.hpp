#pragma once

#include <array>
#include <cstdint>

namespace loadgen {

// Log-linear histogram of nanosecond values: 64 sub-buckets per power of two, so a quantile is
// exact to within about 1.6 %, and recording costs a few instructions.
class LatencyHistogram {
public:
    void Add(std::int64_t ns);
    void Merge(const LatencyHistogram& other);

    std::uint64_t Count() const { return count_; }
    std::int64_t Max() const { return max_; }
    // The value below which the fraction q (0..1) of the recorded values lie; 0 when empty.
    std::int64_t Quantile(double q) const;

private:
    static constexpr int subBits = 6;
    static constexpr int bucketCount = (64 - subBits + 1) << subBits;

    static int BucketOf(std::uint64_t value);
    static std::uint64_t UpperBoundOf(int bucket);

    std::array<std::uint64_t, bucketCount> buckets_{};
    std::uint64_t count_ = 0;
    std::int64_t max_ = 0;
};

} // namespace loadgen
