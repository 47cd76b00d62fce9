#pragma once

#include <atomic>
#include <cstddef>

namespace platform::http {

// Bytes that requests being read may hold over all connections together. Taking is one atomic
// operation; a take that would pass the budget takes nothing.
class MemoryBudget {
public:
    // 0: no bound.
    explicit MemoryBudget(std::size_t bytes) : limit_(bytes) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    bool TryTake(std::size_t bytes);
    void Give(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
    std::size_t Used() const { return used_.load(std::memory_order_relaxed); }
    std::size_t Limit() const { return limit_.load(std::memory_order_relaxed); }
    // A new bound for what is taken from now on; what is held already stays held, even beyond it.
    void SetLimit(std::size_t bytes) { limit_.store(bytes, std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> limit_;
    std::atomic<std::size_t> used_{0};
};

// What one connection holds of a budget for the request it reads. Each connection may hold a small
// allowance of its own without touching the budget, so that a small request that came whole costs no
// shared state, and a producer with such a request gets through while others have spent the budget.
class MemoryShare {
public:
    static constexpr std::size_t allowance = 8 * 1024;

    explicit MemoryShare(MemoryBudget& budget) : budget_(budget) {}
    ~MemoryShare() { Fit(0); }
    MemoryShare(const MemoryShare&) = delete;
    MemoryShare& operator=(const MemoryShare&) = delete;

    // Makes the share cover a footprint of this many bytes, before memory grows to it; false (and the
    // share as it was) when the budget has no room for it.
    bool Cover(std::size_t footprint);
    // Gives back what a smaller footprint no longer needs.
    void Fit(std::size_t footprint);

private:
    static std::size_t Beyond(std::size_t footprint) { return footprint > allowance ? footprint - allowance : 0; }

    MemoryBudget& budget_;
    std::size_t held_ = 0;
};

} // namespace platform::http
